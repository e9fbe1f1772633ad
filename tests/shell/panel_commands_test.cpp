#include "shell/panel_commands.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/fake/credentials_fake.h"
#include "served.h"
#include "shell/command_table.h"
#include "testing/fake_http.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

// The whole command table behind a real bridge, with keys kept in secrets.env of the served state folder.
struct PanelsServed {
    platform::fake::ScopedFakeCredentials store;
    AppState app{Config::defaults()};
    fakes::Served served{command_table(), cmd::Context{&app, nullptr, nullptr, nullptr}};
    std::unique_ptr<bridge::Client> client = served.connect();

    PanelsServed() { store->set_default({platform::fake::Behaviour::missing}); }
    std::filesystem::path state() const { return served.dir / "state"; }
    std::string call(std::string_view cmd, const json::Json& args = json::Json::object()) {
        auto a = client->call(cmd, args.dump(), 30s);
        if (!a) return "transport:" + a.error();
        return a->ok ? a->value : "error:" + a->error;
    }
};

}  // namespace

TEST(PanelCommands, PanelsListFetchesEverySourceWithItsKeyAndAnswersTheViews) {
    PanelsServed s;
    EXPECT_EQ(s.call("panels_list"), "[]");

    kv::testing::FakeHttpServer source;
    source.set_handler([](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
        if (r.path == "/down") return {503, {}, ""};
        return {200, {}, R"({"rows":[{"d":"пн","v":"1,5"},{"d":"вт","v":2}]})"};
    });
    kv::testing::spit(s.state() / "secrets.env", "PANEL_PANEL_1=  ключ-1 \n");
    kv::testing::spit(s.state() / "panels.json", fmt::format(R"([
  {{"id": "panel-1", "name": "Выручка", "url": "{0}", "auth_header": "X-Api-Key", "secret_name": "PANEL_PANEL_1",
    "prompt": "выручка", "spec": {{"shape": "bars", "title": "По дням", "items": "rows", "label": "d", "value": "v",
    "unit": "₽"}}, "span": 6}},
  {{"id": "panel-2", "name": "Черновик", "url": "{1}", "prompt": "x"}},
  {{"id": "panel-3", "name": "Лежит", "url": "{1}", "prompt": "y", "spec": {{"shape": "number", "title": "T",
    "value": "v"}}}}
])",
                                                             source.url("/stats"), source.url("/down")));
    EXPECT_EQ(s.call("panels_list"),
              R"([{"panel":{"id":"panel-1","name":"Выручка","url":")" + source.url("/stats") +
                  R"(","auth_header":"X-Api-Key","secret_name":"PANEL_PANEL_1","prompt":"выручка","spec":{"shape":"bars",)"
                  R"("title":"По дням","items":"rows","label":"d","value":"v","unit":"₽","points":[]},"every_min":15,)"
                  R"("span":6},"series":{"title":"По дням","shape":"bars","labels":["пн","вт"],"values":[1.5,2.0],)"
                  R"("unit":"₽"},"error":null},)"
                  R"({"panel":{"id":"panel-2","name":"Черновик","url":")" + source.url("/down") +
                  R"(","auth_header":null,"secret_name":null,"prompt":"x","spec":null,"every_min":15,"span":3},)"
                  R"("series":null,"error":"правило разбора ещё не составлено"},)"
                  R"({"panel":{"id":"panel-3","name":"Лежит","url":")" + source.url("/down") +
                  R"(","auth_header":null,"secret_name":null,"prompt":"y","spec":{"shape":"number","title":"T",)"
                  R"("items":"","label":"","value":"v","unit":"","points":[]},"every_min":15,"span":3},)"
                  R"("series":null,"error":"источник ответил 503"}])");
    auto reqs = source.requests();
    ASSERT_EQ(reqs.size(), 2u);  // the panel without a rule is not fetched
    EXPECT_EQ(reqs[0].path, "/stats");
    EXPECT_EQ(reqs[0].header("x-api-key"), "ключ-1");
    bool lower_case = false;
    for (const auto& [name, value] : reqs[0].headers) lower_case |= name == "x-api-key";
    EXPECT_TRUE(lower_case);
    EXPECT_FALSE(reqs[0].header("user-agent"));
    EXPECT_EQ(reqs[1].path, "/down");
    EXPECT_FALSE(reqs[1].header("x-api-key"));
}
