#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/client.h"
#include "bridge/server.h"
#include "fakes.h"
#include "shell/app.h"
#include "shell/app_handle.h"
#include "shell/dispatch.h"
#include "testing/testing.h"

using namespace kv;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStarting = "Korvane ещё запускается — повторите через секунду";

std::unique_ptr<bridge::Client> page_of(const Frame& frame) {
    bridge::ClientOptions o;
    o.port = frame.server->port();
    o.token = frame.server->token();
    o.label = "main";
    auto client = bridge::Client::connect(o);
    EXPECT_TRUE(client) << (client ? "" : client.error());
    return client ? std::move(*client) : nullptr;
}

// "ok" or "error:<text>" of an answer to the call with the given id.
std::string outcome(const std::string& message, int id) {
    auto m = nlohmann::json::parse(message, nullptr, false);
    EXPECT_TRUE(m.is_object() && m.value("id", -1) == id) << message;
    if (!m.is_object()) return message;
    if (m.value("ok", false)) return "ok";
    return "error:" + m.value("error", message);
}

}  // namespace

// The window's page may ask before the application is set up: its first questions wait and are answered once
// the application is bound.
TEST(Frame, CallsBeforeSetupWaitAndAreAnsweredOnceBound) {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard state{"KORVANE_STATE_DIR", (dir / "state").string()};
    kv::testing::EnvGuard port{"KORVANE_UI_PORT", "0"};
    fakes::FakeApp app;
    auto frame = start_frame();
    ASSERT_TRUE(frame) << frame.error();
    auto page = page_of(*frame);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->send(R"({"id":1,"cmd":"get_config","args":{}})"));
    ASSERT_TRUE(page->send(R"({"id":2,"cmd":"no_such_command","args":{}})"));
    ASSERT_TRUE(kv::testing::eventually([&] { return waiting_calls(*frame) == 2; }));

    bind_frame(*frame, app.handle());
    std::map<int, std::string> answers;  // a task's answer may come after a quicker one's
    for (int i = 0; i < 2; ++i) {
        auto message = page->receive(10s);
        ASSERT_TRUE(message) << message.error();
        auto m = nlohmann::json::parse(*message, nullptr, false);
        ASSERT_TRUE(m.is_object()) << *message;
        answers[m.value("id", -1)] = outcome(*message, m.value("id", -1));
    }
    EXPECT_EQ(answers, (std::map<int, std::string>{{1, "ok"}, {2, "error:Command no_such_command not found"}}));
    // And later calls go straight through.
    auto later = page->call("get_config", "{}", 10s);
    ASSERT_TRUE(later) << later.error();
    EXPECT_TRUE(later->ok) << later->error;
    frame->server->stop();
    EXPECT_TRUE(frame->dispatcher->close(10s));
}

// When the application could not be set up, what waited and what comes later is told so, not left hanging.
TEST(Frame, AFailedSetupRefusesTheWaitingCallsAndLaterOnes) {
    kv::testing::EnvGuard port{"KORVANE_UI_PORT", "0"};
    auto frame = start_frame();
    ASSERT_TRUE(frame) << frame.error();
    auto page = page_of(*frame);
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->send(R"({"id":7,"cmd":"get_config","args":{}})"));
    ASSERT_TRUE(kv::testing::eventually([&] { return waiting_calls(*frame) == 1; }));

    refuse_frame_calls(*frame);
    auto waited = page->receive(10s);
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ(outcome(*waited, 7), "error:" + std::string(kStarting));
    auto later = page->call("get_config", "{}", 10s);
    ASSERT_TRUE(later) << later.error();
    EXPECT_FALSE(later->ok);
    EXPECT_EQ(later->error, kStarting);
}
