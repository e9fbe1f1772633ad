// The platform library's anchor; each layer lives in its own file beside this one.
