#include "platform/system.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/testing.h"

namespace kv::platform {
namespace {

using namespace std::chrono_literals;

TEST(ProcNetTcp, PicksListeningRowsOfThePort) {
    // Two IPv4 rows and one IPv6 row; port 0x4B00 = 19200.
    std::string tcp =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:4B00 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 111 1 0 100 0 0 10 0\n"
        "   1: 0100007F:4B00 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0        0 222 1 0 20 4 30 10 -1\n"
        "   2: 00000000:4B01 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 333 1 0 100 0 0 10 0\n";
    std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:4B00 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 444 1 0 100 0 0 10 0\n";
    EXPECT_EQ(listening_inodes(tcp, 19200), (std::vector<std::uint64_t>{111}));
    EXPECT_EQ(listening_inodes(tcp, 19201), (std::vector<std::uint64_t>{333}));
    EXPECT_EQ(listening_inodes(tcp6, 19200), (std::vector<std::uint64_t>{444}));
    EXPECT_TRUE(listening_inodes(tcp, 80).empty());
    EXPECT_TRUE(listening_inodes("", 19200).empty());
}

TEST(ListeningPid, FindsTheChildThatListens) {
    process::Command c((kv::testing::bin_dir() / "korvane-test-child").string());
    c.args = {"--listen", "0", "--sleep", "30000"};
    std::mutex m;
    std::string out;
    c.on_line = [&](process::Stream, std::string line) {
        std::lock_guard l(m);
        out += line;
    };
    auto ch = process::Child::spawn(std::move(c));
    ASSERT_TRUE(ch.has_value());
    int port = 0;
    for (int i = 0; i < 300 && port == 0; ++i) {
        std::this_thread::sleep_for(10ms);
        std::lock_guard l(m);
        if (out.starts_with("listening ")) port = std::stoi(out.substr(10));
    }
    ASSERT_GT(port, 0);
    EXPECT_EQ(listening_pid(static_cast<std::uint16_t>(port)), static_cast<std::uint32_t>(ch->pid()));
    auto names = process_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "korvane-test-child"), names.end());
    EXPECT_TRUE(kill_process_tree(static_cast<std::uint32_t>(ch->pid())).has_value());
    EXPECT_TRUE(ch->wait_for(5s).has_value());
    EXPECT_EQ(listening_pid(static_cast<std::uint16_t>(port)), std::nullopt);
}

}  // namespace
}  // namespace kv::platform
