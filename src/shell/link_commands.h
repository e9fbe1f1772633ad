#pragma once
// The shell's side of the link runtime: the adapter that registers it as the application's LinkRuntime (the
// settings lock and the page events handed in), and the link commands' thin bodies.
#include <memory>

#include "linkrt/runtime.h"
#include "shell/command.h"
#include "shell/services.h"

namespace kv {

struct AppState;

// The link runtime over the application's settings; `options` for tests (timings, discovery).
std::shared_ptr<LinkRuntime> make_link_runtime(std::shared_ptr<AppState> state, linkrt::LinkOptions options = {});
// The core under an adapter made above, for parts that work with it asynchronously; null for other runtimes.
std::shared_ptr<linkrt::LinkRuntime> link_core(LinkRuntime& runtime);

cmd::Table link_commands();

}  // namespace kv
