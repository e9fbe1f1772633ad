// Loaded by the engine into each web process before its first page: the process's fonts are found through the
// configuration built in sans_pruning.cpp. Nothing else of the program runs there.
#include "platform/linux/web_extension/sans_pruning.h"

extern "C" __attribute__((visibility("default"))) void webkit_web_extension_initialize(void* /*extension*/) {
    if (FcConfig* config = kv::web_fonts::pruned_config()) {
        FcConfigSetCurrent(config);  // holds a reference of its own
        FcConfigDestroy(config);
    }
}
