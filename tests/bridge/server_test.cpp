#include <malloc.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/info.h"
#include "bridge_fixture.h"
#include "raw_socket.h"

using namespace kv;
using namespace kv::bridge;
using namespace kv::bridge::testing;
using namespace std::chrono_literals;

TEST(BridgeServer, WritesItsPortAndTokenPrivatelyAndRemovesThemOnStop) {
    BridgeFixture f;
    auto file = info_path(f.dir / "state");
    struct stat st{};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto info = read_info(f.dir / "state");
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->port, f.port());
    EXPECT_EQ(info->token, f.server->token());
    EXPECT_EQ(info->token.size(), 64u);
    EXPECT_EQ(info->token.find_first_not_of("0123456789abcdef"), std::string::npos) << info->token;
    EXPECT_EQ(f.server->page_address(), fmt::format("http://127.0.0.1:{}/index.html#token={}", f.port(), info->token));

    BridgeFixture other;
    EXPECT_NE(other.server->token(), f.server->token());

    f.server->stop();
    EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(BridgeServer, RefusesSocketsWithoutTheTokenOrFromAnotherSite) {
    BridgeFixture f;
    struct Case {
        std::string name;
        std::function<void(ClientOptions&)> change;
        std::string refusal;  // empty: accepted
    };
    std::string port = std::to_string(f.port());
    std::vector<Case> cases = {
        {"no token", [](ClientOptions& o) { o.token.reset(); }, "сервер отказал: 403"},
        {"wrong token", [](ClientOptions& o) { o.token = std::string(64, 'a'); }, "сервер отказал: 403"},
        {"token cut short", [](ClientOptions& o) { o.token->pop_back(); }, "сервер отказал: 403"},
        {"foreign origin", [](ClientOptions& o) { o.origin = "http://evil.example"; }, "сервер отказал: 403"},
        {"origin on another port", [](ClientOptions& o) { o.origin = "http://127.0.0.1:1"; }, "сервер отказал: 403"},
        {"foreign host", [](ClientOptions& o) { o.host = "evil.example:" + std::to_string(o.port); }, "сервер отказал: 403"},
        {"own origin", [port](ClientOptions& o) { o.origin = "http://127.0.0.1:" + port; }, ""},
        {"localhost origin and host", [port](ClientOptions& o) {
             o.origin = "http://localhost:" + port;
             o.host = "localhost:" + port;
         }, ""},
        {"no origin (a local tool)", [](ClientOptions&) {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClientOptions o = f.options();
        c.change(o);
        auto client = Client::connect(o);
        if (c.refusal.empty()) {
            ASSERT_TRUE(client) << client.error();
            EXPECT_EQ(answer_of(**client, "get_config"), "ok:\"get_config\"");
        } else {
            ASSERT_FALSE(client);
            EXPECT_TRUE(client.error().starts_with(c.refusal)) << client.error();
        }
    }
}

TEST(BridgeServer, PlainRequestsWithAForeignHostAreRefused) {
    BridgeFixture f;
    auto evil = http_get(f.port(), "/index.html", "evil.example");
    ASSERT_TRUE(evil) << evil.error();
    EXPECT_EQ(evil->status, 403u);
    auto own = http_get(f.port(), "/index.html");
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(own->status, 200u);
}

TEST(BridgeServer, EventsReachEveryConnectedWindowInOrder) {
    BridgeFixture f;
    auto main = f.connect("main");
    auto dash = f.connect("dashboard");
    ASSERT_TRUE(main && dash);
    f.server->emit(kEvent, json::Json{{"type", "status"}, {"id", "whisper"}});
    emit_brain_delta(*f.server, "кусок");
    for (Client* c : {main.get(), dash.get()}) {
        auto first = c->receive(5s);
        auto second = c->receive(5s);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first, R"({"event":"korvane://event","payload":{"type":"status","id":"whisper"}})");
        EXPECT_EQ(*second, R"({"event":"korvane://brain-delta","payload":"кусок"})");
    }
    EXPECT_EQ(f.server->connections(), 2u);
}

TEST(BridgeServer, AStalledPageNeitherBlocksEmitsNorOtherWindows) {
    BridgeFixture f({}, 8);
    auto stalled = f.connect("main");  // never reads
    auto live = f.connect("second");
    ASSERT_TRUE(stalled && live);
    std::string big(64 * 1024, 'x');
    // ~128 MB if nothing were dropped; an emit that waited for the stalled page would never return here.
    for (int i = 0; i < 2000; ++i) f.server->emit(kEvent, big);
    // The live window still gets answers promptly, whatever it missed of the flood.
    for (int i = 0; i < 20; ++i) {
        auto text = live->receive(5s);
        ASSERT_TRUE(text);
    }
    (void)live->take_events();
    EXPECT_EQ(answer_of(*live, "get_config"), "ok:\"get_config\"");
}

TEST(BridgeServer, CarriesCallsWithTheirIdsAndLabels) {
    std::mutex m;
    std::vector<std::string> seen;
    BridgeFixture f([&](Call c) {
        {
            std::lock_guard g(m);
            seen.push_back(c.label + " " + c.cmd + " " + json::to_json(c.args).dump());
        }
        if (c.cmd == "fails") c.respond(std::unexpected(std::string("не вышло: «причина»")));
        else c.respond(std::string("{\"a\":[1,2]}"));
    });
    auto c = f.connect("second");
    ASSERT_TRUE(c);
    EXPECT_EQ(answer_of(*c, "anything", R"({"x":1})"), R"(ok:{"a":[1,2]})");
    EXPECT_EQ(answer_of(*c, "fails"), "error:не вышло: «причина»");

    // The wire form, with the page's own id echoed back.
    ASSERT_TRUE(c->send(R"({"id":"abc","cmd":"fails"})"));
    EXPECT_EQ(*c->receive(5s), R"({"id":"abc","ok":false,"error":"не вышло: «причина»"})");
    ASSERT_TRUE(c->send(R"({"id":7,"cmd":"x","args":{}})"));
    EXPECT_EQ(*c->receive(5s), R"({"id":7,"ok":true,"value":{"a":[1,2]}})");
    // Not a call at all: answered, never passed on.
    ASSERT_TRUE(c->send("[1,2"));
    EXPECT_EQ(*c->receive(5s), R"({"id":null,"ok":false,"error":"неверный запрос: ожидался объект {id, cmd, args}"})");
    ASSERT_TRUE(c->send(R"({"id":9,"args":{}})"));
    EXPECT_EQ(*c->receive(5s), R"({"id":9,"ok":false,"error":"неверный запрос: нет имени команды"})");

    std::lock_guard g(m);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], R"(second anything {"x":1})");
    EXPECT_EQ(seen[1], "second fails {}");
}

namespace {

// The payload bytes of the server's (unmasked) frames in `wire`; `whole` tells whether the last frame arrived whole.
std::string frame_payloads(std::string_view wire, bool& whole) {
    std::string out;
    whole = true;
    while (wire.size() >= 2) {
        auto b1 = static_cast<unsigned char>(wire[1]);
        std::size_t len = b1 & 0x7f, head = 2;
        if (len == 126) {
            if (wire.size() < 4) break;
            len = (static_cast<unsigned char>(wire[2]) << 8) | static_cast<unsigned char>(wire[3]);
            head = 4;
        } else if (len == 127) {
            if (wire.size() < 10) break;
            len = 0;
            for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<unsigned char>(wire[static_cast<std::size_t>(i)]);
            head = 10;
        }
        wire.remove_prefix(head);
        std::size_t take = std::min(len, wire.size());
        whole = take == len;
        out.append(wire.substr(0, take));
        wire.remove_prefix(take);
    }
    return out;
}

}  // namespace

TEST(BridgeServer, APageThatHalfClosesDuringALargeReplyGetsOnlyTrueBytesAndTheServerGoesOn) {
    // Larger than any socket buffer on loopback: the reply is still being written when the page half-closes,
    // and the server's read fails while the write points into the reply.
    const std::string big(24u << 20, 'x');
    // A freed block this large would otherwise stay mapped and keep its bytes, and a write from it would pass for
    // the reply. Mapped on its own, it is unmapped when freed: the write from it then fails and cuts the frame.
    // (A sanitizer's allocator refuses the setting; it reports the use of freed memory itself.)
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
    BridgeFixture f([&big](Call c) { c.respond(c.cmd == "big" ? "\"" + big + "\"" : json::Json(c.cmd).dump()); });

    RawSocket s;
    ASSERT_TRUE(s.connect(f.port(), 4096));
    ASSERT_TRUE(s.send_all(fmt::format("GET /bridge?token={}&label=main HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                       "Upgrade: websocket\r\nConnection: Upgrade\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
                                       f.server->token(), f.port())));
    std::string wire;
    while (wire.find("\r\n\r\n") == std::string::npos) {
        std::string more = s.read_some(4096);
        ASSERT_FALSE(more.empty()) << "no handshake answer";
        wire += more;
    }
    ASSERT_TRUE(wire.starts_with("HTTP/1.1 101")) << wire;
    wire.erase(0, wire.find("\r\n\r\n") + 4);
    ASSERT_TRUE(s.send_all(client_frame(R"({"id":1,"cmd":"big","args":{}})")));
    // The reply has begun: the write is in flight.
    while (wire.size() < 64) {
        std::string more = s.read_some(4096);
        ASSERT_FALSE(more.empty()) << "no reply";
        wire += more;
    }
    // Reading on, so the server is writing when the read fails, not waiting for room.
    while (wire.size() < (4u << 20)) {
        std::string more = s.read_some(64 * 1024);
        ASSERT_FALSE(more.empty()) << "the reply stopped";
        wire += more;
    }
    ASSERT_EQ(::shutdown(s.fd, SHUT_WR), 0);
    for (std::string more; !(more = s.read_some(64 * 1024)).empty();) wire += more;

    // Whatever arrived is the reply's own text, never freed memory.
    bool whole = false;
    std::string payload = frame_payloads(wire, whole);
    // The frame being written when the read failed was finished from the reply's own bytes.
    EXPECT_TRUE(whole) << "the frame in flight was cut off";
    std::string expected = R"({"id":1,"ok":true,"value":")" + big + "\"}";
    ASSERT_FALSE(payload.empty());
    EXPECT_LE(payload.size(), expected.size());
    EXPECT_TRUE(payload == std::string_view(expected).substr(0, payload.size())) << "payload differs from the reply";

    // The server carries on for other windows.
    auto other = f.connect();
    ASSERT_TRUE(other);
    EXPECT_EQ(answer_of(*other, "get_config"), "ok:\"get_config\"");
}

TEST(BridgeServer, WithoutAWritableStateFolderItSaysSoOnceAndServes) {
    kv::testing::TempDir dir;
    kv::testing::spit(dir / "file", "not a folder");
    RecordingDesktop desktop;
    std::vector<std::string> warnings;
    Options o;
    o.port = 0;
    o.state_dir = dir / "file" / "state";
    o.warn = [&](const std::string& line) { warnings.push_back(line); };
    auto s = Server::start(std::move(o), [](Call c) { c.respond(json::Json(c.cmd).dump()); }, desktop);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("не записать bridge.json: ")) << warnings[0];
    ClientOptions c;
    c.port = (*s)->port();
    c.token = (*s)->token();
    c.label = "main";
    auto client = Client::connect(c);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(answer_of(**client, "get_config"), "ok:\"get_config\"");
    (*s)->stop();
}

TEST(BridgeClient, TheAnswerIsTheValueTextAsTheBridgeSentIt) {
    struct Row {
        const char* text;
        std::optional<std::string> value;
    };
    const Row rows[] = {
        {R"({"id":1,"ok":true,"value":1.10})", "1.10"},
        {R"({"id":1,"ok":true,"value":{"a":"}\"]","b":[1,2e3]}})", R"({"a":"}\"]","b":[1,2e3]})"},
        {R"({"x":{"value":2},"s":"\"value\":9","value" : 12345678901234567890 , "y":1})", "12345678901234567890"},
        {R"({"id":1,"ok":true,"value":"привет"})", R"("привет")"},
        {R"({"id":1,"ok":false,"error":"нет"})", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(raw_member(row.text, "value"), row.value);
    }
    // Through a socket: a number keeps the digits it was written with.
    BridgeFixture f([](Call c) { c.respond("1.10"); });
    auto client = f.connect();
    ASSERT_TRUE(client);
    EXPECT_EQ(answer_of(*client, "any"), "ok:1.10");
}

TEST(BridgeServer, AMessageNestedTooDeeplyIsAnsweredAndTheBridgeLives) {
    BridgeFixture f;
    auto c = f.connect();
    ASSERT_TRUE(c);
    constexpr std::size_t kLevels = 100'000;
    for (std::string_view where : {"args", "cmd"}) {
        std::string text = fmt::format(R"({{"id":1,"{}":)", where) + std::string(kLevels, '[') +
                           std::string(kLevels, ']') + "}";
        ASSERT_TRUE(c->send(text));
        // The id came before the fault: the page's own promise is rejected.
        EXPECT_EQ(*c->receive(5s), R"({"id":1,"ok":false,"error":"неверный запрос: ожидался объект {id, cmd, args}"})");
    }
    EXPECT_EQ(answer_of(*c, "still_here"), R"(ok:"still_here")");
}

std::string query_escaped(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '_') out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// What a page asked for before its socket opened rides in the socket's address: answered with the handshake, as if
// the calls were its first messages, with the window's label; the socket takes calls after them as ever.
TEST(BridgeServer, CallsInTheSocketsAddressAreAnsweredOnceItIsOpen) {
    BridgeFixture f([](Call c) { c.respond(json::Json(c.cmd + "@" + c.label).dump()); });
    RawSocket page;
    ASSERT_TRUE(page.open(f.port(), f.server->token(), "main", 65536, "&calls=" + query_escaped("1:get_config,7:components")));
    std::set<std::string> got{page.next_text(), page.next_text()};
    EXPECT_EQ(got, (std::set<std::string>{R"({"id":1,"ok":true,"value":"get_config@main"})",
                                          R"({"id":7,"ok":true,"value":"components@main"})"}));
    ASSERT_TRUE(page.send_all(client_frame(R"({"id":8,"cmd":"later","args":{}})")));
    EXPECT_EQ(page.next_text(), R"({"id":8,"ok":true,"value":"later@main"})");

    RawSocket none;
    ASSERT_TRUE(none.open(f.port(), f.server->token(), "main", 65536, "&calls="));
    ASSERT_TRUE(none.send_all(client_frame(R"({"id":1,"cmd":"first","args":{}})")));
    EXPECT_EQ(none.next_text(), R"({"id":1,"ok":true,"value":"first@main"})");
}

// Only commands without arguments, named plainly, each with an id of its own: anything else in the list refuses the
// socket (a shell command, whose checks need its arguments, never rides there).
TEST(BridgeServer, AnAddressWhoseCallsAreNoPlainListIsRefused) {
    BridgeFixture f;
    std::string many;
    for (int i = 1; i <= 33; ++i) many += fmt::format("{}{}:c", i > 1 ? "," : "", i);
    for (std::string list : {std::string("1:get_config,"), std::string(":x"), std::string("0:x"), std::string("x:get_config"),
                             std::string("1:shell:dialog|open"), std::string("1:Get_config"), std::string("1:"),
                             std::string("1get_config"), std::string("1234567890:x"), many}) {
        SCOPED_TRACE(list);
        RawSocket page;
        EXPECT_FALSE(page.open(f.port(), f.server->token(), "main", 65536, "&calls=" + query_escaped(list)));
    }
    RawSocket fine;
    EXPECT_TRUE(fine.open(f.port(), f.server->token(), "main", 65536, "&calls=" + query_escaped(many.substr(0, many.rfind(',')))));
}

namespace {

// Whatever holds a port after a crash: it takes one connection, keeps what it is sent and answers with `reply`.
struct Squatter {
    int fd = -1;
    std::uint16_t port = 0;
    std::string got;
    std::thread thread;
    explicit Squatter(std::string reply) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        thread = std::thread([this, reply = std::move(reply)] {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            timeval tv{2, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            char buf[4096];
            bool answered = false;
            for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
                got.append(buf, static_cast<std::size_t>(n));
                if (!answered && got.find("\r\n\r\n") != std::string::npos) {
                    answered = true;
                    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            ::close(c);
        });
    }
    // Everything it was sent, once the connection is over.
    std::string finish() {
        if (thread.joinable()) thread.join();
        return got;
    }
    ~Squatter() {
        ::shutdown(fd, SHUT_RDWR);
        if (thread.joinable()) thread.join();
        ::close(fd);
    }
};

}  // namespace

// A tool that found the port and token in bridge.json sends nothing until the listener has proved that it holds the
// token: the instance that wrote the file does, a program that took the port after a crash cannot, and hears
// neither the token nor the call.
TEST(BridgeServer, AToolSendsTheTokenOnlyToTheInstanceThatProvesItHoldsIt) {
    BridgeFixture f;
    ClientOptions o = f.options("korvane-call");
    o.check_server = true;
    auto client = Client::connect(o);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(answer_of(**client, "get_config"), R"(ok:"get_config")");
    // The proof is of the nonce asked, never the token; a nonce that is not one is refused.
    auto proof = http_get(f.port(), std::string(kProofPath) + "?nonce=" + std::string(64, 'a'));
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->status, 200u);
    EXPECT_EQ(proof->body, token_proof(f.server->token(), std::string(64, 'a')));
    EXPECT_EQ(proof->body.find(f.server->token()), std::string::npos);
    EXPECT_NE(proof->body, token_proof(f.server->token(), std::string(64, 'b')));
    EXPECT_EQ(http_get(f.port(), std::string(kProofPath) + "?nonce=xyz")->status, 400u);

    const std::string token = f.server->token();
    const std::string forged = token_proof(std::string(64, '0'), std::string(64, 'a'));
    for (std::string reply : {std::string("HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\n") + forged,
                              std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
                              std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"), std::string()}) {
        SCOPED_TRACE(reply);
        Squatter squatter(reply);
        ClientOptions stale = o;
        stale.port = squatter.port;
        stale.timeout = 3s;
        auto refused = Client::connect(stale);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with(fmt::format("на порту {} отвечает не та копия Korvane", squatter.port)))
            << refused.error();
        const std::string got = squatter.finish();
        EXPECT_TRUE(got.starts_with(fmt::format("GET {}?nonce=", kProofPath))) << got;
        EXPECT_EQ(got.find(token), std::string::npos) << got;
        EXPECT_EQ(got.find("get_config"), std::string::npos) << got;
        EXPECT_EQ(got.find("Upgrade"), std::string::npos) << got;
    }
}
