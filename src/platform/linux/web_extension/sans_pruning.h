#pragma once
// The web process's font configuration. The page's text asks the engine for the generic `sans-serif` family at each
// of its sizes, and the engine's font manager weighs each family fontconfig's rules put behind that name, one test per
// family, every family against every other (on a stock Debian system more than a hundred of them, most of them
// families no installed font has): 2–3 ms for every new size. The configuration built here drops, from that one
// request only, the families no installed font carries; no font of theirs could take part in a match, so the fonts
// chosen stay the same. Requests that name a family stay untouched.

#include <string>
#include <string_view>

#include <fontconfig/fontconfig.h>

namespace kv::web_fonts {

// Put on a request whose first family is the generic sans-serif, before the system's rules add the families behind
// it, and taken off again at the end; no font is called that.
inline constexpr std::string_view kMark = "korvane-generic-sans";

// `text` as XML character data.
std::string xml_text(std::string_view text);

// A configuration that marks the generic sans-serif request, then holds the system's configuration file whole.
std::string marked_config(std::string_view system_file);

// The rules that follow the system's in a configuration built from marked_config: from a marked request, every
// family that no font of `config` carries, then the mark.
std::string pruning_rules(FcConfig* config);

// The whole configuration, fonts loaded, owned by the caller; nullptr where a step fails (the system's own then
// stays in use).
FcConfig* pruned_config();

}  // namespace kv::web_fonts
