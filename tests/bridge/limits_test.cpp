// What one page, or the process running out of descriptors, may cost the bridge.
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "raw_socket.h"
#include "resident.h"

using namespace kv;
using namespace kv::bridge;
using namespace kv::bridge::testing;
using namespace std::chrono_literals;

namespace {

// Polls `done` until it holds; false after the deadline (a bound on a lost state, not a measure).
bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline = 10s) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Sends what the server takes without waiting for it; stops once it has taken nothing for a while.
void send_while_taken(RawSocket& s, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(s.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        pollfd p{s.fd, POLLOUT, 0};
        if (::poll(&p, 1, 200) <= 0) return;
    }
}

std::string calls(std::string_view cmd, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += client_frame(fmt::format(R"({{"id":{},"cmd":"{}"}})", i, cmd));
    return out;
}

}  // namespace

TEST(BridgeLimits, APageThatStopsReadingEventsIsClosedBeforeItsQueueOutgrowsTheBound) {
    constexpr std::size_t kBound = 256 << 10;
    BridgeFixture f({}, [](Options& o) { o.event_queue_bytes = kBound; });
    RawSocket stalled;  // never reads while the events come
    ASSERT_TRUE(stalled.open(f.port(), f.server->token(), "main"));
    ASSERT_TRUE(wait_until([&] { return f.server->connections() == 1; }));

    const std::string big(64 << 10, 'x');
    constexpr int kEvents = 200;  // 12.8 MB, well beyond what the loopback buffers take
    for (int i = 0; i < kEvents; ++i) f.server->emit(kEvent, big);
    std::size_t most = 0;
    bool closed = wait_until([&] {
        most = std::max(most, f.server->stats().queued_bytes);
        return f.server->connections() == 0;
    });
    EXPECT_TRUE(closed) << "the stalled page is still open with " << f.server->stats().queued_bytes << " bytes queued";
    EXPECT_LE(most, kBound);
    EXPECT_EQ(f.server->stats().queued_bytes, 0u);

    // The page got what the kernel had taken, then the end of the stream: far less than was sent.
    std::size_t got = stalled.wire.size();
    for (std::string more; !(more = stalled.read_some(1 << 16)).empty();) got += more.size();
    EXPECT_LT(got, kEvents * big.size() / 2);

    // A page that reads is still served and gets its events.
    auto page = f.connect();
    ASSERT_TRUE(page);
    EXPECT_EQ(answer_of(*page, "get_config"), "ok:\"get_config\"");
    f.server->emit(kEvent, "после");
    EXPECT_EQ(page->receive(5s).value_or(""), R"({"event":"korvane://event","payload":"после"})");
}

TEST(BridgeLimits, APageThatSendsCallsWithoutReadingStopsBeingReadAndOthersAreAnswered) {
    constexpr std::size_t kBytes = 1 << 20;
    constexpr std::size_t kCalls = 32;
    const std::string answer = "\"" + std::string(32 << 10, 'a') + "\"";
    std::atomic<int> delivered{0};
    BridgeFixture f(
        [&](Call c) {
            if (c.label != "flood") return c.respond(json::Json(c.cmd).dump());
            ++delivered;
            c.respond(answer);
        },
        [](Options& o) {
            o.answer_queue_bytes = kBytes;
            o.call_queue_limit = kCalls;
        });
    RawSocket flood;  // sends and never reads
    ASSERT_TRUE(flood.open(f.port(), f.server->token(), "flood"));
    constexpr int kSent = 3000;  // ~96 MB of answers if every call were taken
    send_while_taken(flood, calls("get_config", kSent));

    ASSERT_TRUE(wait_until([&] { return f.server->stats().held_pages == 1; }))
        << delivered << " calls taken, " << f.server->stats().queued_bytes << " bytes queued";
    // What is held: the answers the bound lets in, plus those the loopback buffers took.
    EXPECT_LE(f.server->stats().queued_bytes, kBytes + kCalls * answer.size());
    EXPECT_LT(delivered, kSent / 3);

    auto other = f.connect("main");
    ASSERT_TRUE(other);
    EXPECT_EQ(answer_of(*other, "get_config"), "ok:\"get_config\"");
    EXPECT_LT(delivered, kSent / 3);

    // Once the flooding page goes, nothing of it stays.
    flood.close();
    EXPECT_TRUE(wait_until([&] {
        auto s = f.server->stats();
        return f.server->connections() == 1 && s.queued_bytes == 0 && s.held_pages == 0;
    })) << f.server->stats().queued_bytes << " bytes still queued";
    EXPECT_EQ(answer_of(*other, "get_config"), "ok:\"get_config\"");
}

// Reading a call takes microseconds and answering it longer, so the calls of a page that does not read are all
// read before the first answer comes: what bounds the bytes is each call's reserve (held back once the answers
// may fill the bound) or, for answers larger than their calls reserved, closing the page.
TEST(BridgeLimits, TheAnswersOfAPageThatDoesNotReadStayWithinTheBoundInBytes) {
    constexpr std::size_t kBound = 4 << 20;
    constexpr int kSent = 200;
    const std::string answer = "\"" + std::string(1 << 20, 'a') + "\"";
    const std::size_t framed = answer.size() + 64;  // with its id and "ok"
    struct Row {
        const char* name;
        std::size_t reserve;  // of the flood's command; 0: the default, far below its answers
        bool closed;
    };
    for (const Row& row : {Row{"answers beyond their reserve", 0, true}, Row{"answers reserved", framed, false}}) {
        SCOPED_TRACE(row.name);
        // The flood's calls are answered one by one on a thread of their own, as tasks would.
        std::mutex m;
        std::condition_variable cv;
        std::deque<Call> waiting;
        bool done = false;
        std::atomic<int> taken{0}, answered{0};
        std::thread answerer([&] {
            std::unique_lock l(m);
            for (;;) {
                cv.wait(l, [&] { return done || !waiting.empty(); });
                if (waiting.empty()) return;
                Call c = std::move(waiting.front());
                waiting.pop_front();
                l.unlock();
                c.respond(answer);
                ++answered;
                l.lock();
            }
        });
        struct Join {
            std::function<void()> run;
            ~Join() { run(); }
        } join{[&] {
            {
                std::lock_guard g(m);
                done = true;
                cv.notify_one();
            }
            answerer.join();
        }};
        {
            BridgeFixture f(
                [&](Call c) {
                    if (c.label != "flood") return c.respond(json::Json(c.cmd).dump());
                    ++taken;
                    std::lock_guard g(m);
                    waiting.push_back(std::move(c));
                    cv.notify_one();
                },
                [&](Options& o) {
                    o.answer_queue_bytes = kBound;
                    // Answers reserved beyond the default come out of the bridge's reserve for large ones.
                    o.large_answer_bytes = kBound;
                    o.largest_answer = [&](std::string_view cmd) { return cmd == "big" ? row.reserve : 0; };
                });
            auto other = f.connect("main");
            ASSERT_TRUE(other);
            RawSocket flood;  // sends and never reads
            ASSERT_TRUE(flood.open(f.port(), f.server->token(), "flood"));
            send_while_taken(flood, calls("big", kSent));

            std::size_t most = 0;
            auto sample = [&] { most = std::max(most, f.server->stats().queued_bytes); };
            if (row.closed) {
                EXPECT_TRUE(wait_until([&] {
                    sample();
                    return f.server->connections() == 1;
                })) << taken << " calls taken, " << f.server->stats().queued_bytes << " bytes queued";
            } else {
                EXPECT_TRUE(wait_until([&] {
                    sample();
                    return f.server->stats().held_pages == 1 && answered == taken;
                })) << taken << " calls taken, " << answered << " answered";
                // Held back once the answers may fill the bound: no more work set going than they may hold, beside
                // the answers the loopback buffers took.
                EXPECT_LT(taken, kSent / 4);
                EXPECT_EQ(f.server->connections(), 2u);
            }
            EXPECT_LE(most, kBound + framed);
            EXPECT_EQ(answer_of(*other, "get_config"), "ok:\"get_config\"");

            // Once the flooding page is gone, nothing of it stays.
            flood.close();
            EXPECT_TRUE(wait_until([&] {
                sample();
                auto s = f.server->stats();
                return f.server->connections() == 1 && s.queued_bytes == 0 && s.held_pages == 0 &&
                       answered == taken;
            })) << f.server->stats().queued_bytes << " bytes still queued";
            EXPECT_LE(most, kBound + framed);
            EXPECT_EQ(answer_of(*other, "get_config"), "ok:\"get_config\"");
        }
    }
}

TEST(BridgeLimits, UnansweredCallsHoldThePageBackAndWhatAClosedPageLeftIsFreed) {
    std::mutex m;
    std::vector<Responder> parked;
    auto parked_count = [&] {
        std::lock_guard g(m);
        return parked.size();
    };
    BridgeFixture f(
        [&](Call c) {
            std::lock_guard g(m);
            parked.push_back(std::move(c.respond));
        },
        [](Options& o) { o.call_queue_limit = 4; });
    RawSocket page;
    ASSERT_TRUE(page.open(f.port(), f.server->token(), "main"));
    ASSERT_TRUE(page.send_all(calls("slow", 10)));
    ASSERT_TRUE(wait_until([&] { return f.server->stats().held_pages == 1; }));
    EXPECT_EQ(parked_count(), 4u);

    // One answer out lets one more call in.
    {
        std::lock_guard g(m);
        parked[0]("1");
    }
    ASSERT_TRUE(wait_until([&] { return parked_count() == 5; }));
    ASSERT_TRUE(wait_until([&] { return f.server->stats().held_pages == 1; }));
    EXPECT_EQ(parked_count(), 5u);

    // The page goes while its calls run; their results, answered or dropped unanswered, go nowhere.
    page.close();
    {
        std::lock_guard g(m);
        parked[1]("2");
        parked.clear();
    }
    // Reading on, the server meets the end of the stream and frees the page (the calls it still finds there
    // may be taken and parked anew; dropping them lets it go on).
    EXPECT_TRUE(wait_until([&] {
        {
            std::lock_guard g(m);
            parked.clear();
        }
        auto s = f.server->stats();
        return f.server->connections() == 0 && s.queued_bytes == 0 && s.held_pages == 0;
    }));
}

TEST(BridgeLimits, OutOfDescriptorsTheAcceptWaitsBeforeTryingAgain) {
    constexpr auto kDelay = 100ms;
    BridgeFixture f({}, [&](Options& o) { o.accept_retry_delay = kDelay; });
    RawSocket page;
    page.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(page.fd, 0);
    timeval tv{10, 0};
    ::setsockopt(page.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Every descriptor below the limit taken: the server's next accept fails with EMFILE.
    struct Exhaust {
        rlimit old{};
        std::vector<int> fillers;
        explicit Exhaust(int top) {
            ::getrlimit(RLIMIT_NOFILE, &old);
            for (int d; (d = ::dup(top)) >= 0;) {
                if (d > top) {
                    ::close(d);
                    break;
                }
                fillers.push_back(d);
            }
            rlimit low = old;
            low.rlim_cur = static_cast<rlim_t>(top) + 1;
            ::setrlimit(RLIMIT_NOFILE, &low);
        }
        void end() {
            ::setrlimit(RLIMIT_NOFILE, &old);
            for (int d : fillers) ::close(d);
            fillers.clear();
        }
        ~Exhaust() { end(); }
    } exhaust(page.fd);
    ASSERT_LT(::dup(0), 0);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(f.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(page.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_TRUE(wait_until([&] { return f.server->stats().accept_failures >= 1; }));
    auto t0 = std::chrono::steady_clock::now();
    auto first = f.server->stats().accept_failures;
    std::this_thread::sleep_for(5 * kDelay);
    auto tries = f.server->stats().accept_failures - first;
    auto waited = std::chrono::steady_clock::now() - t0;
    // A late timer only lowers the count; a loop that retried at once would have made thousands.
    EXPECT_LE(tries, static_cast<std::uint64_t>(waited / kDelay) + 2);

    // With descriptors back, the waiting connection is taken and served.
    exhaust.end();
    ASSERT_TRUE(page.send_all(fmt::format("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n",
                                          f.port())));
    std::string reply = page.read_some(4096);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply;
}

TEST(BridgeLimits, ACloseCodeNoPeerMaySendFailsTheConnectionWith1002) {
    BridgeFixture f;
    struct Row {
        unsigned sent;
        unsigned answered;
    };
    const Row rows[] = {
        {1000, 1000}, {1001, 1001}, {3000, 3000}, {4999, 4999},  // echoed
        {5000, 1002}, {65535, 1002},                             // no such codes
        {999, 1002},  {1005, 1002}, {1006, 1002}, {1015, 1002}, {1016, 1002}, {2999, 1002},  // reserved
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sent);
        RawSocket page;
        ASSERT_TRUE(page.open(f.port(), f.server->token(), "main"));
        std::string payload{static_cast<char>(row.sent >> 8), static_cast<char>(row.sent & 0xff)};
        ASSERT_TRUE(page.send_all(client_frame(payload + "пока", 8)));
        std::string wire = page.wire;
        for (std::string more; wire.size() < 4 && !(more = page.read_some(64)).empty();) wire += more;
        ASSERT_GE(wire.size(), 4u);
        EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x88u) << "not a close frame";
        unsigned code = (static_cast<unsigned char>(wire[2]) << 8) | static_cast<unsigned char>(wire[3]);
        EXPECT_EQ(code, row.answered);
    }
    auto page = f.connect();
    ASSERT_TRUE(page);
    EXPECT_EQ(answer_of(*page, "get_config"), "ok:\"get_config\"");
}

// A call costs a small multiple of its bytes however they are spent: many keys, many short values, one long text.
// The command takes its arguments whole, as one that hands them on would; what the server holds meanwhile is
// bounded by the call's bytes (the text the client built and the one the server read counted in).
TEST(BridgeLimits, ACallCostsASmallMultipleOfItsBytes) {
    BridgeFixture f([](Call c) {
        auto whole = json::decode<json::Json>(c.args);
        c.respond(whole ? std::to_string(whole->size()) : std::string("null"));
    });
    auto page = f.connect();
    ASSERT_TRUE(page);
    auto keys = [](int n) {
        std::string out = "{";
        for (int i = 0; i < n; ++i) out += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i % 10);
        return out + "}";
    };
    auto digits = [](std::size_t bytes) {
        std::string out = "[1";
        while (out.size() + 3 < bytes) out += ",1";
        return out + "]";
    };
    const std::string refused = R"("ok":false,"error":"неверный запрос: больше 65536 значений в одном вызове"})";
    struct Row {
        const char* name;
        std::string args;
        std::string answer;  // after the id
    };
    const std::vector<Row> rows = {
        {"sixty thousand keys", keys(60'000), R"("ok":true,"value":60000})"},
        {"64k keys", keys(1 << 16), refused},
        {"an array of 8 MiB of digits", digits(8 << 20), refused},
        {"8 MiB of text in one value", R"({"text":")" + std::string(8 << 20, 'x') + R"("})", R"("ok":true,"value":1})"},
    };
    int id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Sent as it stands: the client's own reading of the arguments would weigh in the memory.
        const std::string message = fmt::format(R"({{"id":{},"cmd":"any","args":{}}})", ++id, row.args);
        ASSERT_TRUE(restart_peak()) << "the kernel keeps the high-water mark of memory";
        const std::size_t before = resident_bytes();
        ASSERT_TRUE(page->send(message));
        EXPECT_EQ(page->receive(60s).value_or("none"), fmt::format(R"({{"id":{},{})", id, row.answer));
        EXPECT_LT(peak_bytes() - before, 4 * message.size() + 24 * kMiB) << message.size() << " bytes";
    }
    EXPECT_EQ(answer_of(*page, "still_here"), "ok:0");
}

TEST(BridgeLimits, AClosedPageLeavesNoEntryBehindEvenWithoutEvents) {
    BridgeFixture f({}, [](Options& o) { o.event_queue_bytes = 256 << 10; });
    std::vector<std::unique_ptr<Client>> pages;
    for (int i = 0; i < 5; ++i) pages.push_back(f.connect());
    ASSERT_TRUE(wait_until([&] { return f.server->connections() == 5; }));
    EXPECT_EQ(f.server->stats().listed_pages, 5u);
    pages.clear();
    ASSERT_TRUE(wait_until([&] { return f.server->connections() == 0; }));
    EXPECT_EQ(f.server->stats().listed_pages, 0u);

    // Closed by the server, for the events it does not read: its entry goes with it, with no event after.
    RawSocket stalled;
    ASSERT_TRUE(stalled.open(f.port(), f.server->token(), "main"));
    ASSERT_TRUE(wait_until([&] { return f.server->connections() == 1; }));
    EXPECT_EQ(f.server->stats().listed_pages, 1u);
    const std::string big(64 << 10, 'x');
    for (int i = 0; i < 200; ++i) f.server->emit(kEvent, big);  // well beyond what the loopback buffers take
    ASSERT_TRUE(wait_until([&] { return f.server->connections() == 0; }));
    EXPECT_EQ(f.server->stats().listed_pages, 0u);
    auto page = f.connect();
    ASSERT_TRUE(page);
    EXPECT_EQ(answer_of(*page, "still_here"), R"(ok:"still_here")");
    EXPECT_EQ(f.server->stats().listed_pages, 1u);
}

// A large answer takes its room from the bridge's one reserve, held until the answer has left for its page: pages
// that stop reading cannot hold more between them. Another page's large call waits for the room; every small
// call, of that page and of the one that stalls, goes on. The room comes back when the stalled page goes, or when
// it leaves its answer unwritten past the limit and is let go.
TEST(BridgeLimits, LargeAnswersShareOneReserveAndWaitForItWhileSmallCallsGoOn) {
    // Beyond what the loopback buffers take for a page that reads nothing (4 MiB of the sender's).
    static constexpr std::size_t kLarge = 12 << 20;
    const std::string answer = "\"" + std::string(kLarge - 4096, 'a') + "\"";
    struct Row {
        const char* name;
        std::chrono::milliseconds write_limit;
        bool closed_by_hand;
    };
    for (const Row& row : {Row{"the stalled page goes", 60s, true}, Row{"it holds its answer past the limit", 1s, false}}) {
        SCOPED_TRACE(row.name);
        std::atomic<int> large{0}, small{0};
        BridgeFixture f(
            [&](Call c) {
                if (c.cmd != "big") {
                    ++small;
                    return c.respond(json::Json(c.cmd).dump());
                }
                ++large;
                c.respond(answer);
            },
            [&](Options& o) {
                o.large_answer_bytes = kLarge + kLarge / 2;  // one such answer at a time
                o.large_answer_write_limit = row.write_limit;
                o.largest_answer = [](std::string_view cmd) { return cmd == "big" ? kLarge : std::size_t{0}; };
            });
        RawSocket stalled;  // asks for a large answer and never reads it
        ASSERT_TRUE(stalled.open(f.port(), f.server->token(), "main"));
        ASSERT_TRUE(stalled.send_all(client_frame(R"({"id":1,"cmd":"big"})")));
        ASSERT_TRUE(wait_until([&] { return large == 1 && f.server->stats().queued_bytes > kLarge / 2; }));
        EXPECT_GE(f.server->stats().large_bytes, kLarge);

        auto page = f.connect("main");
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->send(R"({"id":70,"cmd":"big"})"));
        ASSERT_TRUE(wait_until([&] { return f.server->stats().large_waiting == 1; }));
        EXPECT_EQ(answer_of(*page, "get_config"), R"(ok:"get_config")");
        ASSERT_TRUE(stalled.send_all(client_frame(R"({"id":2,"cmd":"recorder_status"})")));
        EXPECT_TRUE(wait_until([&] { return small == 2; }));
        EXPECT_EQ(large, 1);

        if (row.closed_by_hand) stalled.close();
        auto got = page->receive(20s);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got->size(), answer.size() + 28);
        EXPECT_TRUE(got->starts_with(R"({"id":70,"ok":true,"value":"aaa)")) << got->substr(0, 64);
        EXPECT_EQ(large, 2);
        EXPECT_EQ(f.server->connections(), 1u);
        EXPECT_TRUE(wait_until([&] {
            auto s = f.server->stats();
            return s.large_bytes == 0 && s.large_waiting == 0 && s.queued_bytes == 0;
        })) << f.server->stats().large_bytes << " bytes of the reserve still taken";
    }
}

namespace {

// Keys of one hash for the platform's std::hash of a text (the 64-bit multiply-and-shift hash of libstdc++ with
// its fixed seed): sixteen bytes, the first eight free, the second eight chosen to bring the hash's state to one
// value, every byte a character below 0x80 so each key is a JSON text once escaped.
std::vector<std::string> colliding_keys(std::size_t n) {
    constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ull, seed = 0xc70f6907ull;
    std::uint64_t inverse = mul;  // of mul modulo 2^64, by Newton's steps
    for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
    auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
    const std::uint64_t target = 0x0123456789abcdefull;
    std::vector<std::string> keys;
    for (std::uint64_t counter = 0; keys.size() < n; ++counter) {
        char first[8];
        std::uint64_t c = counter;
        for (char& b : first) {
            b = static_cast<char>('A' + c % 26);
            c /= 26;
        }
        std::uint64_t k1 = 0;
        std::memcpy(&k1, first, 8);
        std::uint64_t h = seed ^ (16 * mul);
        h = (h ^ (shift_mix(k1 * mul) * mul)) * mul;
        const std::uint64_t k2 = shift_mix((h ^ target) * inverse) * inverse;
        char second[8];
        std::memcpy(second, &k2, 8);
        if (!std::ranges::all_of(second, [](char b) { return b > 0 && static_cast<unsigned char>(b) < 0x80; })) continue;
        keys.push_back(std::string(first, 8) + std::string(second, 8));
    }
    return keys;
}

}  // namespace

// The id is only echoed: the bridge keeps its text as the page wrote it, never reads it into a table, so an id of
// keys that all hash alike (a table's worst case) costs no more than its bytes, and the pages after it wait for
// nothing. The page gets its own id back, written as it sent it.
TEST(BridgeLimits, AnIdIsEchoedAsWrittenWhateverItHolds) {
    BridgeFixture f;
    const auto keys = colliding_keys(60'000);
    const std::size_t hash = std::hash<std::string_view>{}(keys[0]);
    ASSERT_TRUE(std::ranges::all_of(keys, [&](const std::string& k) { return std::hash<std::string_view>{}(k) == hash; }))
        << "the platform's hash is not the one the keys were made for";
    std::string id = "{";
    for (const std::string& k : keys) id += (id.size() > 1 ? "," : "") + json::Json(k).dump() + ":0";
    id += "}";

    auto flood = f.connect("main");
    auto other = f.connect("main");
    ASSERT_TRUE(flood && other);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(flood->send(fmt::format(R"({{"id":{},"cmd":"any"}})", id)));
    auto echoed = flood->receive(60s);
    const auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(echoed) << echoed.error();
    EXPECT_EQ(*echoed, fmt::format(R"({{"id":{},"ok":true,"value":"any"}})", id));
    EXPECT_LT(took, 2s) << std::chrono::duration<double>(took).count() << " s for " << id.size() << " bytes";
    EXPECT_EQ(answer_of(*other, "get_config"), R"(ok:"get_config")");

    struct Row {
        std::string message, answer;
    };
    const std::vector<Row> rows = {
        {R"({"cmd":"a","id":7})", R"({"id":7,"ok":true,"value":"a"})"},
        {R"( { "id" : 1.50 , "cmd":"a"})", R"({"id":1.50,"ok":true,"value":"a"})"},
        {R"({"args":{"id":3},"cmd":"a","\u0069d":"x}{\"]"})", R"({"id":"x}{\"]","ok":true,"value":"a"})"},
        {R"({"cmd":"a","id":[{"a":[1,{"b":"]"}]}],"id":2})", R"({"id":[{"a":[1,{"b":"]"}]}],"ok":true,"value":"a"})"},
        {R"({"cmd":"a"})", R"({"id":null,"ok":true,"value":"a"})"},
        {R"({"id":5,"cmd":"a","args":[})", R"({"id":5,"ok":false,"error":"неверный запрос: ожидался объект {id, cmd, args}"})"},
        {R"({"id":5,"cmd":7})", R"({"id":5,"ok":false,"error":"неверный запрос: нет имени команды"})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        ASSERT_TRUE(other->send(row.message));
        EXPECT_EQ(other->receive(5s).value_or("none"), row.answer);
    }
}

// A page holding a part of the reserve with an answer in its queue is let go once any of its messages has waited
// unwritten past the limit, whatever stands before the answer: an event it does not read, another call's answer,
// or the large answer itself. Another page's large call then gets the room.
TEST(BridgeLimits, APageThatLeavesAnyMessageUnwrittenWhileItHoldsTheReserveIsClosedWithinTheLimit) {
    // Each beyond what the loopback buffers take for a page that reads nothing.
    static constexpr std::size_t kBig = 8 << 20;
    const std::string big = "\"" + std::string(kBig - 4096, 'b') + "\"";
    enum class Before { event, answer, nothing };
    struct Row {
        const char* name;
        Before before;
    };
    for (const Row& row : {Row{"an event the page does not read", Before::event},
                           Row{"the answer of a small call", Before::answer},
                           Row{"nothing: the large answer is being written", Before::nothing}}) {
        SCOPED_TRACE(row.name);
        BridgeFixture f([&](Call c) { c.respond(c.cmd == "big" || c.cmd == "wide" ? big : json::Json(c.cmd).dump()); },
                        [&](Options& o) {
                            o.large_answer_bytes = kBig + kBig / 2;  // one large answer at a time
                            o.large_answer_write_limit = 1s;
                            o.largest_answer = [](std::string_view cmd) { return cmd == "big" ? kBig : std::size_t{0}; };
                        });
        RawSocket stalled;
        ASSERT_TRUE(stalled.open(f.port(), f.server->token(), "main"));
        if (row.before == Before::event) f.server->emit("korvane://event", json::Json(std::string(kBig, 'e')));
        if (row.before == Before::answer) {
            ASSERT_TRUE(stalled.send_all(client_frame(R"({"id":1,"cmd":"wide"})")));
        }
        if (row.before != Before::nothing) {
            ASSERT_TRUE(wait_until([&] { return f.server->stats().queued_bytes > kBig / 2; }));
        }
        ASSERT_TRUE(stalled.send_all(client_frame(R"({"id":2,"cmd":"big"})")));
        ASSERT_TRUE(wait_until([&] { return f.server->stats().large_bytes >= kBig; }));

        auto page = f.connect("main");
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->send(R"({"id":70,"cmd":"big"})"));
        auto got = page->receive(20s);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(got->starts_with(R"({"id":70,"ok":true,"value":"bbb)")) << got->substr(0, 64);
        EXPECT_TRUE(wait_until([&] { return f.server->connections() == 1; }));
        EXPECT_TRUE(wait_until([&] { return f.server->stats().large_bytes == 0; }));
    }
}

// A call may take its room step by step while it holds a part (a fetched body as it arrives). Three such calls at
// a reserve that holds less than two of them never wait on each other for ever: when all that is taken belongs to
// askers that wait for more, the one that holds goes on and the others follow once it has answered.
TEST(BridgeLimits, CallsThatGrowTheirRoomAsTheyGoNeverWaitOnEachOther) {
    static constexpr std::size_t kPart = 600 << 10;
    std::mutex m;
    std::vector<std::thread> threads;
    std::atomic<int> firsts{0};
    std::atomic<std::size_t> most{0};
    BridgeFixture* fixture = nullptr;
    auto grow = [&](Call c) {
        BridgeFixture& f = *fixture;
        // A bound on a lost grant, not a measure: with the calls waiting on each other each ask would end here.
        if (!c.room(kPart, 5s)) return c.respond(std::unexpected(std::string("первая часть не пришла")));
        // Grows only once every call that has no part yet waits behind it.
        const int got = ++firsts;
        if (!wait_until([&] { return f.server->stats().large_waiting == static_cast<std::size_t>(3 - got); }))
            return c.respond(std::unexpected(std::string("другие не встали в очередь")));
        if (!c.room(2 * kPart, 5s)) return c.respond(std::unexpected(std::string("вторая часть не пришла")));
        std::size_t taken = f.server->stats().large_bytes, seen = most.load();
        while (taken > seen && !most.compare_exchange_weak(seen, taken)) {
        }
        c.respond("\"выросло\"");
    };
    BridgeFixture f(
        [&](Call c) {
            std::lock_guard g(m);
            threads.emplace_back(grow, std::move(c));
        },
        [](Options& o) { o.large_answer_bytes = 1 << 20; });
    fixture = &f;
    auto page = f.connect("main");
    ASSERT_TRUE(page);
    for (int id = 1; id <= 3; ++id) ASSERT_TRUE(page->send(fmt::format(R"({{"id":{},"cmd":"grow"}})", id)));
    for (int i = 0; i < 3; ++i) {
        auto got = page->receive(20s);
        ASSERT_TRUE(got) << got.error();
        EXPECT_TRUE(got->ends_with(R"("ok":true,"value":"выросло"})")) << *got;
    }
    // Past the bound by one call's growth at most, never by the three together.
    EXPECT_LE(most.load(), 2 * kPart + 4096);
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(wait_until([&] { return f.server->stats().large_bytes == 0; }));
}
