#include "linkrt/discovery.h"

#include <gtest/gtest.h>

using namespace kv;
using namespace kv::linkrt;
using namespace std::chrono_literals;

namespace {

MdnsEvent resolved(std::string name, std::vector<MdnsAddress> addresses, std::uint16_t port,
                   std::vector<MdnsTxt> txt = {}) {
    MdnsEvent e;
    e.kind = MdnsEvent::Kind::Resolved;
    e.service = {std::move(name), std::move(addresses), port, std::move(txt)};
    return e;
}

MdnsAddress v4(std::string a) { return {true, std::move(a)}; }
MdnsAddress v6(std::string a) { return {false, std::move(a)}; }

// Hands the search a browser whose script the test keeps, so it can look at it afterwards.
class Borrowed final : public MdnsBrowser {
public:
    explicit Borrowed(std::shared_ptr<ScriptedMdnsBrowser> b) : b_(std::move(b)) {}
    std::expected<void, std::string> browse(std::string_view t) override { return b_->browse(t); }
    std::optional<MdnsEvent> next(std::chrono::steady_clock::duration w) override { return b_->next(w); }
    void shutdown() override { b_->shutdown(); }

private:
    std::shared_ptr<ScriptedMdnsBrowser> b_;
};

BrowserFactory scripted(std::shared_ptr<ScriptedMdnsBrowser> b) {
    return [b]() -> std::expected<std::unique_ptr<MdnsBrowser>, std::string> { return std::make_unique<Borrowed>(b); };
}

std::shared_ptr<ScriptedMdnsBrowser> script(std::vector<MdnsEvent> events, bool hold_open = false,
                                            std::optional<std::string> error = std::nullopt) {
    return std::make_shared<ScriptedMdnsBrowser>(std::move(events), hold_open, std::move(error));
}

}  // namespace

TEST(Discovery, OneEntryPerIpv4AddressTheFirstResolvedWinning) {
    MdnsEvent found;
    found.kind = MdnsEvent::Kind::Found;
    found.service.full_name = "Studio Mac";
    std::vector<MdnsEvent> events = {
        {MdnsEvent::Kind::SearchStarted, {}},
        found,
        resolved("Studio Mac", {v6("fe80::1"), v4("192.168.1.20"), v4("10.0.0.5")}, 19200, {{"pair", "123456"}}),
        // The same machine again, and a second service on it: dropped.
        resolved("Studio Mac", {v4("192.168.1.20")}, 19200),
        resolved("Второй", {v4("192.168.1.20")}, 19300),
        // Only IPv6: not listed.
        resolved("Шестой", {v6("fe80::2")}, 19200),
        // An empty code, a code without a value, a code that is no UTF-8: no code. A dot ends the name.
        resolved("mac.mini.дома", {v4("192.168.1.21")}, 19200, {{"pair", ""}}),
        resolved("Без точки", {v4("192.168.1.22")}, 19200, {{"pair", std::nullopt}}),
        resolved("Битый", {v4("192.168.1.23")}, 19200, {{"pair", std::string("\xff\xfe")}}),
        {MdnsEvent::Kind::Removed, {"Studio Mac", {}, 0, {}}},
    };
    auto browser = script(events);
    auto list = discover_brains(5s, scripted(browser));
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(browser->browsed, "_korvane._tcp.local.");
    EXPECT_TRUE(browser->was_shut_down);
    EXPECT_EQ(to_json(*list).dump(),
              R"([{"name":"Studio Mac","host":"192.168.1.20","port":19200,"code":"123456"},)"
              R"({"name":"mac","host":"192.168.1.21","port":19200,"code":null},)"
              R"({"name":"Без точки","host":"192.168.1.22","port":19200,"code":null},)"
              R"({"name":"Битый","host":"192.168.1.23","port":19200,"code":null}])");
}

TEST(Discovery, BudgetBoundsTheBrowseAndOnlyStartingFails) {
    // A zero budget: nothing, at once, even with brains about.
    auto none = discover_brains(0s, scripted(script({resolved("A", {v4("1.2.3.4")}, 1)})));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    // A quiet network: the whole budget is waited out, then an empty list.
    const auto t0 = std::chrono::steady_clock::now();
    auto quiet = discover_brains(200ms, scripted(script({}, true)));
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->empty());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);

    auto browser = script({}, false, "mDNS: демон не отвечает");
    auto refused = discover_brains(1s, scripted(browser));
    EXPECT_EQ(refused, std::unexpected(std::string("mDNS: демон не отвечает")));
    EXPECT_TRUE(browser->was_shut_down);
    auto unstarted = discover_brains(1s, [] { return std::expected<std::unique_ptr<MdnsBrowser>, std::string>(
                                                      std::unexpected(std::string("нет браузера"))); });
    EXPECT_EQ(unstarted, std::unexpected(std::string("нет браузера")));
}
