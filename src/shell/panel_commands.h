#pragma once
// The panel and dashboard commands' thin bodies over src/panels, and the chat's real Panels.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "panels/commands.h"
#include "panels/engine.h"
#include "shell/command.h"
#include "shell/services.h"

namespace kv {

// How long the panel commands wait; tests shorten them.
struct PanelWaits {
    std::chrono::milliseconds link{std::chrono::seconds(300)};  // the paired brain's rule before the local one
    std::chrono::milliseconds build{panels::kBuildLimit};       // a build's whole wait for the brain's rule
    panels::FetchOptions fetch;
    std::chrono::milliseconds dashboard_pause{300};  // for an old dashboard window to go before the new one
    // For room in the bridge's reserve for a fetched answer or a page, while other large answers hold it.
    std::chrono::milliseconds fetch_room{std::chrono::seconds(40)};
};

// The fetches of one token at once (its window's, or bridge.json's, over every socket it opens): each may wait its
// whole time limit on a silent server, so they have a bound of their own rather than the blocking pool's threads,
// and a body takes its room in the bridge's reserve before it is held. A page's fetches end when it goes.
inline constexpr std::size_t kFetchesRunning = 4;
// Fetches waiting for a turn beyond those; more are refused with kFetchesRefused.
inline constexpr std::size_t kFetchesWaiting = 60;
inline constexpr std::string_view kFetchesRefused =
    "слишком много запросов страниц дашбордов сразу — этот не отправлен, страница может повторить его позже";
inline constexpr std::string_view kFetchNoRoom =
    "ответ сервера не уместился: другие большие ответы заняли место для них — повторите запрос позже";

cmd::Table panel_commands(PanelWaits waits = {});

// What the chat's ask uses: the panel request test and building a panel from its phrase.
std::shared_ptr<Panels> make_panels(PanelWaits waits = {});

}  // namespace kv
