#pragma once
// The dashboard window (a frameless, always-on-top window on a chosen monitor) and the fetch bridge through
// which a sandboxed dashboard page reaches the network.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/desktop.h"
#include "settings/http_client.h"

namespace kv::panels {

inline constexpr std::string_view kDashboardLabel = "dashboard";
inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kDashboardTitle = "Korvane — дашборд";

// Every byte except ASCII letters, digits and "-", "." and "_" as "%XX" (upper-case hex); "~" too.
std::string percent_encode(std::string_view bytes);

// "index.html?dashboard=1", with pages "…&pages=" and the encoded names joined by ",".
std::string dashboard_address(const std::vector<std::string>& pages);

struct OpenRequest {
    std::optional<std::string> monitor;
    std::optional<std::string> page;
    std::optional<std::vector<std::string>> pages;
};

// Replaces the dashboard window by a new one (after closing an old one, `pause` for it to go) and places it on
// the monitor named in the request. Answers one of the three result texts, or the desktop's error text.
std::expected<std::string, std::string> dashboard_open(Desktop& desktop, const OpenRequest& request,
                                                       std::chrono::milliseconds pause = std::chrono::milliseconds(300));
// Closes the dashboard window when there is one.
std::expected<void, std::string> dashboard_close(Desktop& desktop);
// The names of the monitors that have one, in the desktop's order; "нет главного окна" without the main window.
std::expected<std::vector<std::string>, std::string> dashboard_monitors(Desktop& desktop);

// ---- fetch bridge

inline constexpr std::chrono::seconds kFetchTimeout{60};
inline constexpr std::uint64_t kFetchBodyLimit = 8ull << 20;  // of one dashboard_fetch answer

struct FetchRequest {
    std::string url;
    std::optional<std::string> method;
    HttpHeaders headers;
    std::optional<std::string> body;
};

struct FetchResult {
    std::uint16_t status = 0;
    std::string body;
    json::Json to_json() const;  // {"status", "body"} in that order
};

// Room for so many bytes of an answer's body, asked before they are held: true once they may be; false ends the
// transfer.
using BodyRoom = std::function<bool(std::size_t bytes)>;

// One request of a page, carried out with `client`: the method upper-cased and checked, headers and body as
// given, the answer's body decoded by its charset. Errors are the client's own texts. With `room`, the body
// grows only by what it has granted, asked as the bytes arrive (in steps, never past kFetchBodyLimit).
std::expected<FetchResult, std::string> dashboard_fetch(const HttpClient& client, const FetchRequest& request,
                                                        const BodyRoom& room = {});
// The same over the shared client with the 60-second limit.
std::expected<FetchResult, std::string> dashboard_fetch(const FetchRequest& request, const BodyRoom& room = {});

}  // namespace kv::panels
