#include "panels/window.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"

namespace kv::panels {

std::string percent_encode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_';
        if (plain) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

std::string dashboard_address(const std::vector<std::string>& pages) {
    std::string url = "index.html?dashboard=1";
    if (pages.empty()) return url;
    url += "&pages=";
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i) url += ',';
        url += percent_encode(pages[i]);
    }
    return url;
}

std::expected<std::string, std::string> dashboard_open(Desktop& desktop, const OpenRequest& request,
                                                       std::chrono::milliseconds pause) {
    if (desktop.has_window(kDashboardLabel)) {
        // A window that will not close is replaced all the same; the pause lets the old one go first.
        (void)desktop.close(kDashboardLabel);
        std::this_thread::sleep_for(pause);
    }
    std::vector<std::string> pages;
    if (request.pages && !request.pages->empty()) pages = *request.pages;
    else if (request.page) pages = {*request.page};

    WindowSpec spec;
    spec.label = std::string(kDashboardLabel);
    spec.url = dashboard_address(pages);
    spec.title = std::string(kDashboardTitle);
    spec.width = 1280;
    spec.height = 800;
    spec.frameless = true;
    spec.always_on_top = true;
    if (auto made = desktop.create_window(spec); !made) return std::unexpected(made.error().text);

    std::vector<MonitorInfo> monitors = desktop.monitors();
    if (!request.monitor) return std::string("дашборд открыт");
    const std::string& wanted = *request.monitor;
    auto it = std::find_if(monitors.begin(), monitors.end(),
                           [&](const MonitorInfo& m) { return m.name && *m.name == wanted; });
    if (it == monitors.end()) return std::string("запомненный монитор не найден — открыл на текущем");
    // The window already stands; a refused move or resize leaves it usable where it is.
    (void)desktop.set_position(kDashboardLabel, it->x, it->y);
    (void)desktop.set_size(kDashboardLabel, it->width, it->height);
    (void)desktop.set_fullscreen(kDashboardLabel, true);
    return fmt::format("дашборд на мониторе «{}»", wanted);
}

std::expected<void, std::string> dashboard_close(Desktop& desktop) {
    if (!desktop.has_window(kDashboardLabel)) return {};
    if (auto r = desktop.close(kDashboardLabel); !r) return std::unexpected(r.error().text);
    return {};
}

std::expected<std::vector<std::string>, std::string> dashboard_monitors(Desktop& desktop) {
    if (!desktop.has_window(kMainLabel)) return std::unexpected(std::string("нет главного окна"));
    std::vector<std::string> names;
    for (const MonitorInfo& m : desktop.monitors())
        if (m.name) names.push_back(*m.name);
    return names;
}

// ---- fetch bridge

json::Json FetchResult::to_json() const { return json::Json{{"status", status}, {"body", body}}; }

std::expected<FetchResult, std::string> dashboard_fetch(const HttpClient& client, const FetchRequest& request,
                                                        const BodyRoom& room) {
    HttpRequest req;
    req.method = text::to_upper(request.method.value_or("GET"));
    if (!is_http_token(req.method)) return std::unexpected(std::string("непонятный способ запроса"));
    req.url = request.url;
    req.headers = request.headers;
    if (request.body) req.body = *request.body;
    // The answer goes back to the page as one message, escaped: larger than any panel's data, far below what
    // would crowd the process.
    req.body_limit = kFetchBodyLimit;
    std::string body;
    if (room) {
        // Asked in steps: a large body asks a few times, a small one no more than it holds.
        std::size_t granted = 0;
        req.body_to = [&](std::string_view piece) {
            const std::size_t need = body.size() + piece.size();
            if (need > granted) {
                const std::size_t step = need < (1u << 20) ? (64u << 10) : (1u << 20);
                const std::size_t ask = std::min<std::size_t>((need + step - 1) / step * step, kFetchBodyLimit);
                if (!room(std::max(ask, need))) return false;
                granted = std::max(ask, need);
            }
            body.append(piece);
            return true;
        };
    }
    auto resp = client.send(req);
    if (!resp) return std::unexpected(resp.error().message());
    // A redirect's answer left unfollowed stays in the response, under the client's own small bound.
    if (body.empty()) body = std::move(resp->body);
    FetchResult out;
    out.status = static_cast<std::uint16_t>(std::clamp<long>(resp->status, 0, 65535));
    out.body = text::decode_charset(body, text::charset_of(resp->header("Content-Type").value_or("")));
    return out;
}

namespace {

// A page polls often: one client is kept while the proxy setting stays the same, so its connections are
// reused instead of opened afresh for every request.
std::expected<HttpClient, HttpError> fetch_client() {
    static std::mutex m;
    static std::optional<std::pair<std::optional<std::string>, HttpClient>> kept;
    std::optional<std::string> proxy;
    if (auto p = cloud_proxy_from_config()) proxy = normalize_proxy(*p);
    std::lock_guard l(m);
    if (kept && kept->first == proxy) return kept->second;
    auto client = http_client(kFetchTimeout);
    if (client) kept.emplace(proxy, *client);
    return client;
}

}  // namespace

std::expected<FetchResult, std::string> dashboard_fetch(const FetchRequest& request, const BodyRoom& room) {
    auto client = fetch_client();
    if (!client) return std::unexpected(client.error().message());
    return dashboard_fetch(*client, request, room);
}

}  // namespace kv::panels
