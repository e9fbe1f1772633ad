#include "linkrt/discovery.h"

#include <algorithm>

#include "base/text.h"

namespace kv::linkrt {

std::optional<FoundBrain> found_brain(const MdnsService& service) {
    auto v4 = std::find_if(service.addresses.begin(), service.addresses.end(), [](const MdnsAddress& a) { return a.ipv4; });
    if (v4 == service.addresses.end()) return std::nullopt;
    FoundBrain b;
    b.name = service.full_name.substr(0, service.full_name.find('.'));
    b.host = v4->text;
    b.port = service.port;
    if (auto code = service.txt_value("pair"); code && !code->empty() && text::is_valid_utf8(*code)) b.code = *code;
    return b;
}

DiscoverResult discover_brains(Duration budget, const BrowserFactory& start) {
    auto browser = start();
    if (!browser) return std::unexpected(browser.error());
    auto& b = **browser;
    if (auto r = b.browse(kBrainService); !r) {
        b.shutdown();
        return std::unexpected(r.error());
    }
    std::vector<FoundBrain> found;
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        auto event = b.next(deadline - now);
        if (!event) break;
        if (event->kind != MdnsEvent::Kind::Resolved) continue;
        auto brain = found_brain(event->service);
        if (!brain) continue;
        // One entry per address: the same brain resolved again, or a second service on that machine, is dropped.
        if (std::any_of(found.begin(), found.end(), [&](const FoundBrain& f) { return f.host == brain->host; })) continue;
        found.push_back(std::move(*brain));
    }
    b.shutdown();
    return found;
}

json::Json to_json(const FoundBrain& brain) {
    json::Json j = json::Json::object();
    j["name"] = brain.name;
    j["host"] = brain.host;
    j["port"] = brain.port;
    j["code"] = brain.code ? json::Json(*brain.code) : json::Json(nullptr);
    return j;
}

json::Json to_json(const std::vector<FoundBrain>& brains) {
    json::Json list = json::Json::array();
    for (const FoundBrain& b : brains) list.push_back(to_json(b));
    return list;
}

}  // namespace kv::linkrt
