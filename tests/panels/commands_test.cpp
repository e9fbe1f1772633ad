#include "panels/commands.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include <gtest/gtest.h>

#include "base/threads.h"
#include "brain/cli_backend.h"
#include "brain/router.h"
#include "panels/rules.h"
#include "platform/fake/credentials_fake.h"
#include "settings/secrets.h"
#include "testing/fake_http.h"
#include "testing/fake_node.h"
#include "testing/scripted_backend.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::panels;
using namespace std::chrono_literals;
using kv::testing::slurp;
using kv::testing::times;

namespace {

// The link as the tests script it: unpaired or offline (no answer at once), answering, or silent until the limit.
class ScriptedLink final : public BrainLink {
public:
    enum class Mode { offline, answers, silent };
    Mode mode = Mode::offline;
    std::string answer;
    std::function<void()> on_ask;  // runs inside the ask, before it answers
    std::vector<std::string> questions;
    std::vector<std::chrono::milliseconds> limits;

    std::optional<std::string> ask_agent(const std::string& question, std::chrono::milliseconds limit) override {
        questions.push_back(question);
        limits.push_back(limit);
        if (on_ask) on_ask();
        if (mode == Mode::answers) return answer;
        if (mode == Mode::silent) std::this_thread::sleep_for(limit);
        return std::nullopt;
    }
    std::optional<json::Json> state(const std::string&) override { return std::nullopt; }
    std::optional<std::string> push(const std::string&, const json::Json&, std::chrono::seconds) override {
        return std::nullopt;
    }
};

const std::string kRule = R"({"shape":"line","title":"Выручка","items":"rows","label":"d","value":"v"})";

struct Fixture {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard env{"KORVANE_STATE_DIR", (dir / "state").string()};
    platform::fake::ScopedFakeCredentials store;
    kv::testing::FakeHttpServer source;
    std::shared_ptr<kv::testing::ScriptedBackend> backend = std::make_shared<kv::testing::ScriptedBackend>();
    std::shared_ptr<ScriptedLink> link_owner = std::make_shared<ScriptedLink>();
    ScriptedLink& link = *link_owner;
    PanelBrain brain;
    std::int64_t clock = 100;

    Fixture() {
        source.set_handler([](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
            if (r.path == "/down") return {500, {}, ""};
            return {200, {}, R"({"rows":[{"d":"пн","v":1},{"d":"вт","v":2},{"d":"ср","v":3}],"path":")" + r.path + "\"}"};
        });
        backend->standing = BackendReply{kRule, {}, std::nullopt, 1};
        brain.link = link_owner;
        brain.router = std::make_shared<Router>(backend);
        brain.link_limit = 50ms;
        brain.now = [this] { return clock; };
    }
    AddRequest add(std::string path, std::optional<std::string> header = std::nullopt,
                   std::optional<std::string> key = std::nullopt) {
        return AddRequest{"Панель", source.url(path), "выручка по дням", std::move(header), std::move(key)};
    }
    std::string file() const { return slurp(dir / "state" / "panels.json"); }
    std::vector<std::string> ids() {
        std::vector<std::string> out;
        for (const Panel& p : load_panels()) out.push_back(p.id);
        return out;
    }
};

std::string error_of(const ViewsResult& r) { return r ? "ok" : r.error(); }

}  // namespace

TEST(PanelCommands, AskBrainTakesTheLinkFirstAndTheLocalStrongTierElse) {
    Fixture f;
    f.link.mode = ScriptedLink::Mode::answers;
    f.link.answer = "с мака";
    EXPECT_EQ(ask_brain(f.brain, "вопрос").value(), "с мака");
    EXPECT_TRUE(f.backend->calls().empty());

    for (ScriptedLink::Mode mode : {ScriptedLink::Mode::offline, ScriptedLink::Mode::silent}) {
        f.link.mode = mode;
        EXPECT_EQ(ask_brain(f.brain, "вопрос").value(), kRule);
    }
    auto calls = f.backend->calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& c : calls) {
        EXPECT_EQ(c.session, "main");
        EXPECT_EQ(c.message, "вопрос");
        EXPECT_EQ(c.tier.name, "strong");
    }
    EXPECT_EQ(f.link.limits, (std::vector<std::chrono::milliseconds>{50ms, 50ms, 50ms}));

    f.backend->script(std::unexpected(BrainError::unreachable("шлюз молчит")));
    EXPECT_EQ(ask_brain(f.brain, "вопрос").error(), BrainError::unreachable("шлюз молчит").message());
    f.brain.router.reset();
    EXPECT_EQ(ask_brain(f.brain, "вопрос").error(), BrainError::unreachable("локальный мозг не собран").message());
}

TEST(PanelCommands, AddStoresTheTrimmedKeyOnlyInTheSecretStoreAndShowsTheChart) {
    Fixture f;
    auto views = panel_add(f.brain, f.add("/stats", "X-Api-Key", "  ключ \n"));
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(views->size(), 1u);
    const PanelView& v = (*views)[0];
    EXPECT_EQ(v.panel.id, "panel-100");
    EXPECT_EQ(v.panel.secret_name, "PANEL_PANEL_100");
    EXPECT_EQ(v.panel.auth_header, "X-Api-Key");
    ASSERT_TRUE(v.series);
    EXPECT_EQ(v.series->labels, (std::vector<std::string>{"пн", "вт", "ср"}));
    EXPECT_EQ(f.store->entries().at("PANEL_PANEL_100"), "ключ");
    EXPECT_EQ(f.file().find("ключ"), std::string::npos);
    EXPECT_EQ(json::to_compact(views_to_json(*views)).value().find("ключ"), std::string::npos);
    // The key went with both fetches; the brain got the prompt with the sample.
    auto reqs = f.source.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].header("x-api-key"), "ключ");
    EXPECT_EQ(reqs[1].header("x-api-key"), "ключ");
    ASSERT_EQ(f.link.questions.size(), 1u);
    EXPECT_NE(f.link.questions[0].find("Просьба: выручка по дням\n"), std::string::npos);
}

TEST(PanelCommands, AddHeaderAndKeyCombinations) {
    struct Case {
        std::optional<std::string> header, key;
        std::optional<std::string> want_header, want_secret;
        bool stored;
    };
    const Case cases[] = {
        {"X-Key", std::nullopt, "X-Key", std::nullopt, false},
        {std::nullopt, "k", std::nullopt, std::nullopt, false},
        {"  ", "k", std::nullopt, "PANEL_PANEL_100", true},
        {"X-Key", "   ", "X-Key", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header.value_or("null") + "/" + c.key.value_or("null"));
        Fixture f;
        auto views = panel_add(f.brain, f.add("/s", c.header, c.key));
        ASSERT_TRUE(views) << views.error();
        EXPECT_EQ((*views)[0].panel.auth_header, c.want_header);
        EXPECT_EQ((*views)[0].panel.secret_name, c.want_secret);
        EXPECT_EQ(f.store->entries().count("PANEL_PANEL_100"), c.stored ? 1u : 0u);
        for (const auto& r : f.source.requests()) EXPECT_FALSE(r.header("x-key"));
    }
}

TEST(PanelCommands, AddFailuresLeaveTheFileAsItWas) {
    struct Case {
        std::string path, answer, error;
    };
    const std::string long_line(300, 'x');
    const Case cases[] = {
        {"/down", kRule, "источник не ответил: источник ответил 500"},
        {"/s", "не понял\nвторая строка {", "мозг не составил правило. Ответ: не понял"},
        {"/s", "первая\r\nвторая", "мозг не составил правило. Ответ: первая"},
        {"/s", long_line + "\n", "мозг не составил правило. Ответ: " + std::string(200, 'x')},
        {"/s", "", "мозг не составил правило. Ответ: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        Fixture f;
        ASSERT_TRUE(save_panels({}));
        f.link.mode = ScriptedLink::Mode::answers;
        f.link.answer = c.answer;
        EXPECT_EQ(error_of(panel_add(f.brain, f.add(c.path, "X", "k"))), c.error);
        EXPECT_EQ(f.file(), "[]");
        EXPECT_EQ(f.store->entries().count("PANEL_PANEL_100"), 0u);  // no key is left naming no panel
    }
    {
        SCOPED_TRACE("the list cannot be saved");
        Fixture f;
        kv::testing::spit(f.dir / "state", "a file where the state folder should be");
        f.link.mode = ScriptedLink::Mode::answers;
        f.link.answer = kRule;
        auto r = panel_add(f.brain, f.add("/s", "X", "k"));
        ASSERT_FALSE(r);
        EXPECT_EQ(f.store->entries().count("PANEL_PANEL_100"), 0u);
    }
    EXPECT_EQ(answer_excerpt(times("я", 150) + times("ю", 100)), times("я", 150) + times("ю", 50));
}

TEST(PanelCommands, IdsStayUniqueWithinOneSecond) {
    Fixture f;
    ASSERT_TRUE(panel_add(f.brain, f.add("/a", "X", "k1")));
    ASSERT_TRUE(panel_add(f.brain, f.add("/b", "X", "k2")));
    {
        // Two panels being made at once, neither saved yet.
        IdReservation a(100), b(100);
        EXPECT_EQ(a.id(), "panel-102");
        EXPECT_EQ(b.id(), "panel-103");
    }
    IdReservation again(100);
    EXPECT_EQ(again.id(), "panel-102");
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"panel-100", "panel-101"}));
    EXPECT_EQ(f.store->entries().at("PANEL_PANEL_100"), "k1");
    EXPECT_EQ(f.store->entries().at("PANEL_PANEL_101"), "k2");
}

TEST(PanelCommands, RebuildChangesOnlyTheRuleAndNeverBringsBackARemovedPanel) {
    Fixture f;
    ASSERT_TRUE(panel_add(f.brain, f.add("/a", "X", "k")));
    f.clock = 200;
    ASSERT_TRUE(panel_add(f.brain, f.add("/b")));
    const Panel before = load_panels()[0];
    f.backend->standing = BackendReply{R"({"shape":"number","title":"Итого","value":"rows.0.v"})", {}, std::nullopt, 1};
    auto views = panel_rebuild(f.brain, "panel-100");
    ASSERT_TRUE(views) << views.error();
    Panel after = load_panels()[0];
    EXPECT_EQ(after.spec->shape, Shape::number);
    after.spec = before.spec;
    EXPECT_EQ(after, before);

    EXPECT_EQ(error_of(panel_rebuild(f.brain, "panel-9")), "панель не найдена");
    f.backend->standing = BackendReply{"нет", {}, std::nullopt, 1};
    EXPECT_EQ(error_of(panel_rebuild(f.brain, "panel-100")), "мозг не составил правило");

    // Removed while the brain was asked: the rebuild does not bring it back, and a panel added meanwhile stays.
    f.backend->standing = BackendReply{kRule, {}, std::nullopt, 1};
    f.link.on_ask = [&] {
        f.link.on_ask = nullptr;
        ASSERT_TRUE(panel_remove("panel-100"));
        f.clock = 300;
        ASSERT_TRUE(panel_add(f.brain, f.add("/c")));
    };
    EXPECT_EQ(error_of(panel_rebuild(f.brain, "panel-100")), "панель не найдена");
    EXPECT_EQ(f.ids(), (std::vector<std::string>{"panel-200", "panel-300"}));
}

TEST(PanelCommands, FromPromptNumbersTheSourcesThatAnswered) {
    Fixture f;
    EXPECT_EQ(error_of(panel_from_prompt(f.brain, "продажи")),
              "источников ещё нет: добавьте первую панель с адресом и ключом, дальше хватит фразы");
    ASSERT_TRUE(panel_add(f.brain, f.add("/a", "X", "k")));
    f.clock = 101;
    ASSERT_TRUE(panel_add(f.brain, f.add("/b")));
    f.clock = 102;
    ASSERT_TRUE(panel_add(f.brain, f.add("/c")));
    std::vector<Panel> saved = load_panels();
    saved[1].url = f.source.url("/down");
    ASSERT_TRUE(save_panels(saved));
    f.link.mode = ScriptedLink::Mode::answers;

    struct Case {
        std::string answer, error;
    };
    const Case cases[] = {
        {R"({"source":3,"shape":"line","title":"T","value":"v"})", "мозг назвал источник, которого нет"},
        {"ничего\n{\"source\":-1}", "мозг не нашёл подходящих данных. Ответ: ничего"},
    };
    for (const Case& c : cases) {
        f.link.answer = c.answer;
        EXPECT_EQ(error_of(panel_from_prompt(f.brain, "продажи")), c.error);
    }
    const std::string& q = f.link.questions.back();
    EXPECT_NE(q.find("Источник 0:\n"), std::string::npos);
    EXPECT_EQ(q.find("Источник 1:"), std::string::npos);
    EXPECT_LT(q.find("Источник 0:\n"), q.find("Источник 2:\n"));
    EXPECT_NE(q.find("\"path\": \"/c\""), std::string::npos);

    // Source 1 did not answer but keeps its number; the panel takes its source and shares its secret.
    f.link.answer = R"({"source":0,"shape":"bars","title":"Заказы","items":"rows","value":"v"})";
    f.clock = 102;
    auto views = panel_from_prompt(f.brain, "Заказы по дням");
    ASSERT_TRUE(views) << views.error();
    const Panel& made = views->back().panel;
    EXPECT_EQ(made.id, "panel-103");
    EXPECT_EQ(made.name, "Заказы");
    EXPECT_EQ(made.prompt, "Заказы по дням");
    EXPECT_EQ(made.source(), saved[0].source());
    EXPECT_EQ(f.store->entries().size(), 1u);  // no secret written

    for (Panel& p : saved) p.url = f.source.url("/down");
    ASSERT_TRUE(save_panels(saved));
    EXPECT_EQ(error_of(panel_from_prompt(f.brain, "продажи")), "ни один источник не ответил");
}

// The sources' samples share one sample's room in the question whatever their number: thirteen or a hundred each
// keep a smaller sample, every source still there, so a user with many sources builds a panel by phrase with a
// question the brain takes.
TEST(PanelCommands, FromPromptTheSourcesShareOneBoundWhateverTheirNumber) {
    Fixture f;
    f.source.set_handler([](const kv::testing::RecordedRequest& r) -> kv::testing::FakeResponse {
        json::Json wide = json::Json::object();
        for (int m = 0; m < 400; ++m) wide[fmt::format("поле{:03}", m)] = r.path + std::string(60, 'x');
        return {200, {}, wide.dump()};
    });
    f.link.mode = ScriptedLink::Mode::answers;
    f.link.answer = R"({"source":-1})";
    for (std::size_t count : {1u, 13u, 100u}) {
        SCOPED_TRACE(count);
        std::vector<Panel> panels;
        for (std::size_t i = 0; i < count; ++i) {
            Panel p = Panel::from_source(PanelSource{f.source.url(fmt::format("/s{}", i)), std::nullopt, std::nullopt});
            p.id = fmt::format("panel-{}", i);
            p.name = "П";
            p.prompt = "x";
            panels.push_back(std::move(p));
        }
        ASSERT_TRUE(save_panels(panels));
        EXPECT_TRUE(error_of(panel_from_prompt(f.brain, "продажи")).starts_with("мозг не нашёл подходящих данных"));
        const std::string& q = f.link.questions.back();
        const std::string head = "Просьба: продажи\n         ";
        const std::size_t from = q.find(head) + head.size();
        const std::size_t to = q.find("\n         Верни только JSON");
        ASSERT_NE(to, std::string::npos);
        const std::string blocks = q.substr(from, to - from);
        EXPECT_LE(blocks.size(), kSampleBytes);
        for (std::size_t i = 0; i < count; ++i)
            EXPECT_NE(blocks.find(fmt::format("\nИсточник {}:\n{{", i)), std::string::npos) << i;
        EXPECT_NE(blocks.find("\"/s" + std::to_string(count - 1) + "xxx"), std::string::npos);
    }
}

TEST(PanelCommands, RemoveDeletesAKeyNoOtherPanelNames) {
    Fixture f;
    EXPECT_EQ(panel_remove("panel-1").value().size(), 0u);
    EXPECT_EQ(f.file(), "[]");
    ASSERT_TRUE(panel_add(f.brain, f.add("/a", "X", "k")));
    std::vector<Panel> saved = load_panels();
    Panel twin = saved[0];
    twin.id = "panel-twin";
    saved.push_back(twin);
    ASSERT_TRUE(save_panels(saved));

    EXPECT_EQ(panel_remove("panel-none").value().size(), 2u);
    EXPECT_EQ(panel_remove("panel-100").value().size(), 1u);
    EXPECT_EQ(f.store->entries().count("PANEL_PANEL_100"), 1u);  // the twin still names it
    f.store->set_default({platform::fake::Behaviour::fail});       // a failed deletion is ignored
    EXPECT_EQ(panel_remove("panel-twin").value().size(), 0u);
    EXPECT_EQ(f.file(), "[]");
    f.store->set_default({platform::fake::Behaviour::answer});
    EXPECT_EQ(f.store->count(platform::fake::FakeCredentialStore::Op::remove), 1u);
}

// A brain that does not answer: the build gives up at its limit with the reason, or at once on a cancel, and
// saves nothing either way; the ask left behind ends on its own later.
TEST(PanelCommands, ABuildEndsAtItsLimitOrOnACancelAndSavesNothing) {
    Fixture f;
    f.link.mode = ScriptedLink::Mode::silent;
    f.brain.link_limit = 2s;
    f.brain.router.reset();  // what runs on after the test touches no state folder
    f.brain.build_limit = 100ms;
    EXPECT_EQ(error_of(panel_add(f.brain, f.add("/stats"))), build_too_long(100ms));
    EXPECT_TRUE(f.ids().empty());

    // Two builds wait at once, each on a link of its own; a cancel names one of them and ends only that one.
    std::atomic<int> asked = 0;
    f.link.on_ask = [&asked] { ++asked; };
    auto other_link = std::make_shared<ScriptedLink>();
    other_link->mode = ScriptedLink::Mode::silent;
    other_link->on_ask = [&asked] { ++asked; };
    f.brain.build_limit = 60s;
    f.brain.link_limit = 60s;
    PanelBrain first = f.brain, second = f.brain;
    first.build = "сборка-1";
    second.build = "сборка-2";
    second.link = other_link;
    EXPECT_FALSE(cancel_build("сборка-1"));  // nothing waits yet
    std::string outcome_first, outcome_second;
    std::atomic<bool> second_done = false;
    std::thread build_first([&] { outcome_first = error_of(panel_add(first, f.add("/stats"))); });
    std::thread build_second([&] {
        outcome_second = error_of(panel_add(second, f.add("/stats")));
        second_done = true;
    });
    while (asked < 2) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(cancel_build(""));  // a build without a name is reached by no cancel
    EXPECT_FALSE(cancel_build("сборка-3"));
    // The cancel may come before the wait begins; it is repeated until it lands.
    while (!cancel_build("сборка-1")) std::this_thread::sleep_for(5ms);
    build_first.join();
    EXPECT_EQ(outcome_first, kBuildCancelled);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(second_done) << "the other build was ended too: " << outcome_second;
    while (!cancel_build("сборка-2")) std::this_thread::sleep_for(5ms);
    build_second.join();
    EXPECT_EQ(outcome_second, kBuildCancelled);
    EXPECT_TRUE(f.ids().empty());
    f.link.on_ask = nullptr;

    for (auto [limit, text] : {std::pair{100ms, "1 с"}, {45000ms, "45 с"}, {360000ms, "6 мин"}}) {
        SCOPED_TRACE(text);
        EXPECT_TRUE(build_too_long(limit).starts_with(std::string("мозг не ответил за ") + text + " — "));
    }
}

namespace {

// Waits for `done` at most `limit`, looking every few milliseconds: an end to wait for, never a clock to race.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return !sleep_unless(limit, done, 5ms);
}

// A build run on a thread of its own, its outcome kept.
struct BuildThread {
    std::string outcome;
    std::atomic<bool> done = false;
    std::thread thread;
    template <class F>
    explicit BuildThread(F build) : thread([this, build] {
        outcome = error_of(build());
        done = true;
    }) {}
    ~BuildThread() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

// A cancel while the source is still being fetched (the source holds its answer): the build ends as cancelled,
// the brain is never asked, and neither the panel nor its key is saved.
TEST(PanelCommands, ACancelDuringTheFetchSavesNothingAndAsksNoBrain) {
    Fixture f;
    kv::testing::FakeHttpServer held;
    held.set_default({.hang = true});
    f.brain.build = "сборка-источник";
    f.brain.build_limit = 60s;
    AddRequest r{"Панель", held.url("/slow"), "выручка по дням", "X-Api-Key", "ключ"};
    {
        BuildThread build([&] { return panel_add(f.brain, r); });
        ASSERT_TRUE(held.wait_for_requests(1, 20s));
        EXPECT_TRUE(cancel_build("сборка-источник"));
        build.thread.join();
        EXPECT_EQ(build.outcome, kBuildCancelled);
    }
    EXPECT_FALSE(cancel_build("сборка-источник"));  // nothing of that name runs any more: the answer says so
    EXPECT_TRUE(f.ids().empty());
    EXPECT_EQ(f.store->entries().count("PANEL_PANEL_100"), 0u);
    EXPECT_TRUE(f.link.questions.empty());
    EXPECT_TRUE(f.backend->calls().empty());

    // The application's quit ends a build held at its fetch the same way, named or not.
    f.brain.build.clear();
    Panel saved;
    saved.id = "panel-1";
    saved.name = "П";
    saved.url = held.url("/slow");
    saved.prompt = "просьба";
    ASSERT_TRUE(save_panels({saved}));
    BuildThread rebuild([&] { return panel_rebuild(f.brain, "panel-1"); });
    ASSERT_TRUE(held.wait_for_requests(2, 20s));
    stop_all_builds();
    rebuild.thread.join();
    EXPECT_EQ(rebuild.outcome, kBuildCancelled);
    EXPECT_FALSE(load_panels()[0].spec);
}

// A cancel while the local brain's runtime thinks: the build ends as cancelled, the runtime's process it started is
// killed, and nothing is saved.
TEST(PanelCommands, ACancelDuringTheAskKillsTheRuntimeProcess) {
    Fixture f;
    kv::testing::FakeNode node(f.dir / "node");
    node.sleep_ms(120000);
    const fs::path pid_file = f.dir / "node-pid";
    kv::testing::EnvGuard pid_env{"KV_FAKE_NODE_PID", pid_file.string()};
    auto cli = std::make_shared<CliBackend>(1);
    cli->with_tools(node.runtime()).with_ask_limit(120s);
    f.brain.router = std::make_shared<Router>(cli);
    f.brain.build = "сборка-мозг";
    f.brain.build_limit = 120s;

    BuildThread build([&] { return panel_add(f.brain, f.add("/stats")); });
    ASSERT_TRUE(eventually([&] { return fs::exists(pid_file); })) << "the runtime was never started: " << (build.done ? build.outcome : std::string("still running"));
    const pid_t pid = static_cast<pid_t>(std::stol(slurp(pid_file)));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, 0), 0);
    EXPECT_TRUE(cancel_build("сборка-мозг"));
    build.thread.join();
    EXPECT_EQ(build.outcome, kBuildCancelled);
    EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; })) << "the runtime's process outlived the cancel";
    EXPECT_TRUE(f.ids().empty());
}
