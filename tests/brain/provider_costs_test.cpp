#include "brain/provider_costs.h"

#include <gtest/gtest.h>

#include "platform/fake/credentials_fake.h"
#include "testing/fake_http.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::FakeHttpServer;
using kv::testing::FakeResponse;

namespace {

// Keys in a fake store, both providers pointed at one loopback server.
struct Providers {
    kv::testing::TempDir dir;
    EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    FakeHttpServer server;
    EnvGuard anthropic{"KORVANE_ANTHROPIC_URL", server.url("")};
    EnvGuard openai{"KORVANE_OPENAI_URL", server.url("/")};

    std::vector<ProviderCost> run(std::uint64_t since, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return block_on(provider_cost_reports(since, timeout));
    }
};

double sum(const std::string& text) { return sum_reported_amounts(json::parse(text).value()); }

// The query's one parameter, decoded.
std::string decoded(std::string_view q) {
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        if (q[i] == '%' && i + 2 < q.size()) {
            out += static_cast<char>(std::stoi(std::string(q.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += q[i] == '+' ? ' ' : q[i];
        }
    }
    return out;
}

}  // namespace

TEST(ProviderCosts, SumsOnlyTheAmountKeys) {
    struct Case {
        const char* body;
        double usd;
    };
    const Case cases[] = {
        {R"({"data":[{"results":[{"amount":"12.5"}]},{"x":{"amount":"0.5"}}]})", 13},
        {R"({"data":[{"results":[{"amount":{"value":0.06,"currency":"usd"}}]}]})", 0.06},
        {R"({"start_time":1750000000,"end_time":1750086400,"count":7,"cost_usd":2,"has_more":true})", 2},
        {R"({"_usd":1,"x_usd":"3","value":"abc","amount":"+1.5","Amount":4,"total_usd":0.25})", 2.75},
        {R"({"value":"inf","amount":"1e2","a":[{"value":-1},null,true,"5",7]})", 99},
        {R"({"amount":true,"value":{"amount":[{"value":1}]}})", 1},
        {R"([])", 0},
        {R"({})", 0},
        {R"(5)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_DOUBLE_EQ(sum(c.body), c.usd);
    }
}

TEST(ProviderCosts, NoKeysNoRequests) {
    Providers p;
    p.store->put("ANTHROPIC_ADMIN_KEY", " \t ");
    auto r = p.run(1);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (ProviderCost{"anthropic", std::nullopt, "нужен админский ключ: обычный отчёт не отдаёт"}));
    EXPECT_EQ(r[1], (ProviderCost{"openai", std::nullopt, "нужен ключ с правом api.usage.read"}));
    EXPECT_TRUE(p.server.requests().empty());
    EXPECT_EQ(r[0].to_json().dump(),
              R"({"provider":"anthropic","usd":null,"trouble":"нужен админский ключ: обычный отчёт не отдаёт"})");
}

TEST(ProviderCosts, SendsTheExactRequestsAndKeepsEachProblemToItsProvider) {
    Providers p;
    p.store->put("ANTHROPIC_ADMIN_KEY", "sk-ant-admin");
    p.store->put("OPENAI_ADMIN_KEY", "sk-admin");
    p.server.enqueue({403, {{"content-type", "application/json"}}, R"({"error":{"type":"permission_error"}})"});
    p.server.enqueue({200, {}, R"({"data":[{"results":[{"amount":{"value":0.06}}]},{"results":[{"amount":{"value":1}}]}]})"});
    // 2025-06-30T21:00:00Z, the start of July in Moscow.
    auto r = p.run(1751317200);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0], (ProviderCost{"anthropic", std::nullopt, "ответ 403 (доступ запрещён)"}));
    EXPECT_EQ(r[1].provider, "openai");
    EXPECT_DOUBLE_EQ(r[1].usd.value(), 1.06);
    EXPECT_FALSE(r[1].trouble);

    auto reqs = p.server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/v1/organizations/cost_report");
    ASSERT_TRUE(reqs[0].query.starts_with("starting_at="));
    // The plus of the offset is escaped, or the provider would read a space.
    EXPECT_NE(reqs[0].query.find("%2B00"), std::string::npos) << reqs[0].query;
    EXPECT_EQ(decoded(reqs[0].query.substr(12)), "2025-06-30T21:00:00+00:00");
    EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-admin");
    EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(reqs[1].path, "/v1/organization/costs");
    EXPECT_EQ(reqs[1].query, "start_time=1751317200");
    EXPECT_EQ(reqs[1].header("authorization"), "Bearer sk-admin");
    // A client of its own: no User-Agent of the application.
    for (const auto& q : reqs) {
        auto ua = q.header("user-agent");
        EXPECT_FALSE(ua && ua->starts_with("Korvane")) << *ua;
    }
}

TEST(ProviderCosts, AnswersWithoutAmountsAndTransportFailures) {
    Providers p;
    p.store->put("ANTHROPIC_ADMIN_KEY", "a");
    p.store->put("OPENAI_ADMIN_KEY", "o");
    // Not JSON, and an empty body: 2xx with nothing reported.
    p.server.enqueue({200, {}, "<html>hi</html>"});
    p.server.enqueue({204, {}, ""});
    auto r = p.run(0);
    EXPECT_EQ(r[0], (ProviderCost{"anthropic", 0.0, std::nullopt}));
    EXPECT_EQ(r[1], (ProviderCost{"openai", 0.0, std::nullopt}));
    EXPECT_EQ(p.server.requests()[0].query, "starting_at=1970-01-01T00%3A00%3A00%2B00%3A00");

    // A code without a standard phrase; nobody listening.
    EnvGuard closed("KORVANE_OPENAI_URL", fmt::format("http://127.0.0.1:{}", kv::testing::free_port()));
    p.server.enqueue({499, {}, "{}"});
    r = p.run(0);
    EXPECT_EQ(r[0].trouble, "ответ 499 (нестандартный код)");
    ASSERT_TRUE(r[1].trouble);
    EXPECT_FALSE(r[1].usd);
    EXPECT_TRUE(r[1].trouble->starts_with("не удалось соединиться")) << *r[1].trouble;

    // No answer within the time limit; the other provider has no key, so only the hung request is timed.
    p.store->put("OPENAI_ADMIN_KEY", "");
    FakeResponse hang;
    hang.hang = true;
    p.server.enqueue(hang);
    r = p.run(0, std::chrono::milliseconds(300));
    ASSERT_TRUE(r[0].trouble);
    EXPECT_FALSE(r[0].usd);
    EXPECT_TRUE(r[0].trouble->starts_with("сервер не ответил вовремя")) << *r[0].trouble;
    EXPECT_EQ(r[1].trouble, "нужен ключ с правом api.usage.read");
}

