#include "shell/panel_commands.h"

#include "panels/view.h"

namespace kv {

namespace {

cmd::Result panels_list(const panels::FetchOptions& fetch) { return panels::views_to_json(panels::panels_view(fetch)); }

}  // namespace

cmd::Table panel_commands(panels::FetchOptions fetch) {
    return {
        {"panels_list", cmd::Runs::task, [fetch](cmd::Context&, const cmd::Args&) { return panels_list(fetch); }},
    };
}

}  // namespace kv
