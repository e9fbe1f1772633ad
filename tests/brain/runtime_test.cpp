#include "brain/runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "brain/identity.h"
#include "brain/tiers.h"
#include "gateway/fake_gateway.h"
#include "testing/testing.h"

using namespace kv;
using kv::testing::EnvGuard;
using kv::testing::TempDir;

TEST(AgentRuntime, GatewayTokenWhenItHoldsMoreThanWhiteSpace) {
    TempDir dir;
    EnvGuard home{"HOME", dir.path().string()};
    EnvGuard profile{"USERPROFILE", std::nullopt};
    fs::path config = dir / ".openquobb-korvane" / "openquobb.json";
    EXPECT_EQ(gateway_token_from_config("korvane"), std::nullopt);  // no file
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"gateway":{"auth":{"token":" t "}}})", " t "},
        {R"({"gateway":{"auth":{"token":"   "}}})", std::nullopt},
        {R"({"gateway":{"auth":{"token":""}}})", std::nullopt},
        {R"({"gateway":{"auth":{"token":5}}})", std::nullopt},
        {R"({"gateway":{"auth":"t"}})", std::nullopt},
        {"\xEF\xBB\xBF" R"({"gateway":{"auth":{"token":"t"}}})", std::nullopt},
        {"nonsense", std::nullopt},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        kv::testing::spit(config, text);
        EXPECT_EQ(gateway_token_from_config("korvane"), want);
    }
}

TEST(AgentRuntime, AgentParamsGoOutWithSortedKeys) {
    RuntimeJson p = agent_params("strong", "main", "Привет \"мир\"", "korvane-5");
    EXPECT_EQ(runtime_compact(p),
              R"({"agentId":"strong","idempotencyKey":"korvane-5","message":"Привет \"мир\"","sessionKey":"agent:strong:main"})");
    // Nested objects keep the order too, whatever order they were built in.
    RuntimeJson frame = RuntimeJson::object();
    frame["type"] = "req";
    frame["params"] = p;
    frame["method"] = "agent";
    frame["id"] = "korvane-5";
    EXPECT_TRUE(runtime_compact(frame).starts_with(R"({"id":"korvane-5","method":"agent","params":{"agentId")"));
    EXPECT_EQ(runtime_compact(RuntimeJson(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"");
}

TEST(AgentRuntime, RequestIdsNeverRepeatWithinTheProcess) {
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<std::uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(next_request_millis());
        });
    for (auto& t : threads) t.join();
    std::set<std::uint64_t> all;
    for (const auto& list : got) {
        for (std::size_t i = 1; i < list.size(); ++i) EXPECT_GT(list[i], list[i - 1]);
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));

    std::string gateway = gateway_request_id(), cli = cli_request_id();
    EXPECT_TRUE(gateway.starts_with("korvane-"));
    EXPECT_EQ(gateway.find('-', 8), std::string::npos);
    std::string pid = "-" + std::to_string(::getpid());
    EXPECT_TRUE(cli.ends_with(pid)) << cli;
    std::uint64_t g = std::stoull(gateway.substr(8)), c = std::stoull(cli.substr(8));
    EXPECT_GT(c, g);
}

// The runtime counts as there when its script is in the runtime folder, or when a gateway answers its health check
// (started from elsewhere, it serves the agent all the same); a gateway that answers with an error does not count.
TEST(AgentRuntime, PresentWithItsScriptOrAGatewayThatAnswers) {
    TempDir runtime;
    std::uint16_t closed = 0;
    {
        kv::testing::FakeGateway gone;
        closed = gone.port();
    }
    EXPECT_FALSE(runtime_present(runtime.path(), closed));
    kv::testing::FakeGateway gateway;
    EXPECT_TRUE(runtime_present(runtime.path(), gateway.port()));
    gateway.set_health(500);
    EXPECT_FALSE(runtime_present(runtime.path(), gateway.port()));
    kv::testing::spit(runtime.path() / kRuntimeScript, "// the runtime's script\n");
    EXPECT_TRUE(runtime_present(runtime.path(), closed));
}

// The runtime writes its own files as it likes: a FIFO in place of its configuration (or of its identity's files)
// holds no reader, and a huge one is refused without being taken in. Each reader answers at once, with its plain
// "none" or the identity's reason.
TEST(AgentRuntime, ItsFilesAsAFifoOrHugeAreRefusedAtOnce) {
    TempDir dir;
    EnvGuard home{"HOME", dir.path().string()};
    EnvGuard profile{"USERPROFILE", std::nullopt};
    const fs::path state = dir / ".openquobb-korvane";
    const fs::path identity = state / "identity";
    fs::create_directories(identity);
    // A valid device.json with no device token: the identity goes on to the configuration.
    kv::testing::spit(identity / "device.json", R"({"deviceId":"d1","privateKeyPem":"-----BEGIN PRIVATE KEY-----\n)"
                                                R"(MC4CAQAwBQYDK2VwBCIEIKm9pVAGJIp1HJJbA0TKpDb5q6Ie3A7u3jJ9x8l3Kp2H\n)"
                                                R"(-----END PRIVATE KEY-----\n","version":1})");

    // Runs the readers with `file` in place of the configuration and of device-auth.json.
    auto readers = [&](const std::string& what) -> std::string {
        SCOPED_TRACE(what);
        auto run = std::async(std::launch::async, [&] {
            return std::tuple{gateway_token_from_config("korvane"), local_model_from_config("korvane"),
                              load_device_identity(identity)};
        });
        if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Lets a reader held on a FIFO go, so the test ends.
            for (const fs::path& f : {state / "openquobb.json", identity / "device-auth.json"}) {
                int fd = ::open(f.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
            ADD_FAILURE() << "a reader was held";
        }
        auto [token, local, id] = run.get();
        EXPECT_EQ(token, std::nullopt);
        EXPECT_EQ(local, std::nullopt);
        EXPECT_FALSE(id);
        return id ? std::string("ok") : id.error().message();
    };

    ASSERT_EQ(::mkfifo((state / "openquobb.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((identity / "device-auth.json").c_str(), 0600), 0);
    EXPECT_EQ(readers("FIFO"), "токена оператора нет, и настройка рантайма не читается: это не обычный файл");

    // 600 MiB of holes: nothing of it is read.
    for (const fs::path& f : {state / "openquobb.json", identity / "device-auth.json"}) {
        fs::remove(f);
        int fd = ::open(f.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{600} << 20), 0);
        ::close(fd);
    }
    EXPECT_EQ(readers("600 MiB"), "токена оператора нет, и настройка рантайма не читается: файл больше 4 МиБ");

    // At the bound it still reads.
    kv::testing::spit(state / "openquobb.json",
                      R"({"gateway":{"auth":{"token":"t"}}})" + std::string(kRuntimeFileLimit - 34, ' '));
    ASSERT_EQ(fs::file_size(state / "openquobb.json"), kRuntimeFileLimit);
    EXPECT_EQ(gateway_token_from_config("korvane"), "t");
}
