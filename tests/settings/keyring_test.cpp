// The secret store against a real Secret Service (scripts/with-services starts a session bus with an unlocked
// keyring); skipped where no session bus with a usable keyring exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "platform/credentials.h"
#include "settings/secrets.h"
#include "testing/testing.h"

using kv::platform::CredentialRead;
using namespace std::chrono_literals;

namespace {

std::string random_hex() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

// A store write on a thread of its own: a bus without a keyring may leave the call hanging.
bool store_answers(const std::string& name) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false, ok = false;
    };
    auto st = std::make_shared<State>();
    std::thread([st, name] {
        auto store = kv::platform::system_credential_store();
        bool ok = store->write(name, random_hex()) && store->remove(name);
        std::lock_guard lock(st->m);
        st->done = true;
        st->ok = ok;
        st->cv.notify_all();
    }).detach();
    std::unique_lock lock(st->m);
    return st->cv.wait_for(lock, 15s, [&] { return st->done; }) && st->ok;
}

// Output of a command, read into memory only (it may carry a test value).
std::string run(const std::string& command, const std::string& input = {}) {
    std::string out;
    if (!input.empty()) {
        FILE* p = ::popen(command.c_str(), "w");
        if (!p) return out;
        std::fwrite(input.data(), 1, input.size(), p);
        ::pclose(p);
        return out;
    }
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session bus (run under scripts/with-services)";
        if (!store_answers("KORVANE_TEST_PROBE_" + random_hex()))
            GTEST_SKIP() << "the session bus has no usable Secret Service";
        kv::platform::set_credential_store(nullptr);
        kv::reset_secret_store_file_only();
    }
    std::string name_ = "KORVANE_TEST_" + random_hex();
};

}  // namespace

TEST_F(Keyring, BackendRoundTrip) {
    auto store = kv::platform::system_credential_store();
    EXPECT_EQ(store->read(name_).status, CredentialRead::Status::missing);

    for (std::string value : {random_hex(), "ключ " + random_hex() + " \U0001F511", std::string()}) {
        ASSERT_TRUE(store->write(name_, value));
        CredentialRead r = store->read(name_);
        EXPECT_EQ(r.status, CredentialRead::Status::found);
        EXPECT_TRUE(r.bytes == value) << "the value read back differs from the one written";
    }

    // One entry per name, found by service and user, labelled with the name and the service.
    std::string value = random_hex();
    ASSERT_TRUE(store->write(name_, value));
    std::string found = run(fmt::format("secret-tool search --all service ai.quobb.korvane user {} 2>&1", name_));
    EXPECT_TRUE(has_line(found, "label = " + name_ + ".ai.quobb.korvane"));
    EXPECT_TRUE(has_line(found, "attribute.user = " + name_));
    EXPECT_TRUE(has_line(found, "secret = " + value)) << "secret-tool does not see the stored value";
    std::size_t entries = 0;
    for (std::size_t at = 0; (at = found.find("label = ", at)) != std::string::npos; ++at) ++entries;
    EXPECT_EQ(entries, 1u);

    // An entry another program wrote under the same attributes is read as ours.
    std::string other = random_hex();
    run(fmt::format("secret-tool store --label=x service ai.quobb.korvane user {}", name_), other);
    EXPECT_TRUE(store->read(name_).bytes == other) << "an entry written by secret-tool is not read back";

    // A name with a NUL never reaches the entry of the name before it.
    std::string with_nul = name_ + std::string(1, '\0') + "X";
    EXPECT_FALSE(store->write(with_nul, random_hex()));
    EXPECT_FALSE(store->remove(with_nul));
    EXPECT_TRUE(store->read(name_).bytes == other);

    EXPECT_TRUE(store->remove(name_));
    EXPECT_EQ(store->read(name_).status, CredentialRead::Status::missing);
    EXPECT_TRUE(store->remove(name_));
}

TEST_F(Keyring, SecretStoreUsesTheKeyring) {
    kv::testing::TempDir dir;
    kv::testing::EnvGuard env("KORVANE_STATE_DIR", dir.path().string());
    std::string value = random_hex();
    ASSERT_TRUE(kv::secret_set(name_, value));
    EXPECT_FALSE(std::filesystem::exists(kv::secrets_env_path()));
    EXPECT_TRUE(kv::secret_get(name_) == value) << "the value read back differs from the one written";
    EXPECT_TRUE(kv::secret_present(name_));
    ASSERT_TRUE(kv::secret_delete(name_));
    EXPECT_FALSE(kv::secret_get(name_).has_value());
    EXPECT_FALSE(kv::secret_store_file_only());
}
