// korvane-linkctl: the node's side of the link from a shell, over the state folder (KORVANE_STATE_DIR).
//   key                                         prints the node's public key, making the link key if needed
//   --brain HOST:PORT --brain-key HEX connect   one connection attempt of at most 15 s: "ok" or the error text
//   … run [--until-empty]                       the channel over the state folder's queue, each status on a line
//   … offer FILE                                queues the file's offer, then runs until the queue is empty
//   … request KIND JSON [--wait S]              prints the answer's text (exit 1 without one in S seconds)
//   … state NAME                                prints the brain's state as JSON (exit 1 without one)
#include <cstdio>
#include <unistd.h>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "link/connection.h"
#include "link/channel.h"
#include "link/key.h"
#include "link/upload.h"
#include "settings/config.h"
#include "settings/state.h"

using namespace kv;
using namespace kv::link;

namespace {

int fail(const std::string& text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return 1;
}

// Leaves at once: the channel's task runs for ever and is never taken down.
[[noreturn]] void leave(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Prints every status the channel shows until `done` says so (checked at least every 50 ms).
Task<void> follow(std::shared_ptr<LinkChannel> channel, std::function<Task<bool>()> done) {
    auto status = channel->status_receiver();
    std::string last = status.borrow_and_update().text();
    say(last);
    for (;;) {
        auto wait = status.changed();
        co_await timeout(std::chrono::milliseconds(50), std::move(wait));
        auto now = status.borrow_and_update().text();
        if (now != last) say(last = now);
        auto check = done();
        if (co_await std::move(check)) co_return;
    }
}

Task<bool> queue_empty(std::shared_ptr<LinkChannel> channel) {
    auto q = co_await channel->queue.lock();
    co_return q->items().empty();
}

Config settings() {
    auto c = read_json_file<Config>(config_path());
    return c ? *c : Config{};
}

struct Args {
    std::optional<Route> brain;
    std::optional<Bytes32> brain_key;
    std::vector<std::string> rest;
};

std::expected<Args, std::string> parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        if ((s == "--brain" || s == "--brain-key") && i + 1 < argc) {
            std::string v = argv[++i];
            if (s == "--brain") {
                // IPv6 literals come unbracketed: the port follows the last colon.
                auto colon = v.rfind(':');
                if (colon == std::string::npos) return std::unexpected("--brain: HOST:PORT expected");
                a.brain = Route::make(v.substr(0, colon), static_cast<std::uint16_t>(std::stoul(v.substr(colon + 1))),
                                      RouteKind::Manual);
            } else {
                auto k = decode_hex_exact<32>(v);
                if (!k) return std::unexpected("--brain-key: " + k.error());
                a.brain_key = *k;
            }
        } else {
            a.rest.push_back(s);
        }
    }
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    // Its own runtime, so that the workers are stopped and joined when main returns: the process-wide one would
    // still be finishing a TLS stream while the exit handlers free OpenSSL's locks.
    Runtime rt;
    auto args = parse(argc, argv);
    if (!args) return fail(args.error());
    if (args->rest.empty()) return fail("usage: korvane-linkctl [--brain HOST:PORT --brain-key HEX] key|connect");
    const std::string& cmd = args->rest[0];

    auto key = load_link_key();
    if (!key) return fail(key.error());
    if (cmd == "key") {
        std::printf("%s\n", link_key_hex(key->public_key()).c_str());
        return 0;
    }
    if (!args->brain || !args->brain_key) return fail("--brain and --brain-key are needed");
    LinkIdentity identity{own_device(settings(), key->public_key()), *key, *args->brain_key};

    if (cmd == "run" || cmd == "offer" || cmd == "request" || cmd == "state") {
        auto queue = Queue::open(state_dir() / "queue");
        if (!queue) return fail(queue.error().message());
        auto channel = LinkChannel::make(std::move(*queue), *key, identity.device, *args->brain_key);
        std::vector<Route> routes{*args->brain};
        auto start = [&] { spawn(run_connection(routes, channel, nullptr), "link"); };
        const auto& rest = args->rest;
        if (cmd == "run") {
            bool until_empty = rest.size() > 1 && rest[1] == "--until-empty";
            start();
            block_on(follow(channel, [channel, until_empty]() -> Task<bool> {
                if (!until_empty) co_return false;
                co_return co_await queue_empty(channel);
            }));
            leave(0);
        }
        if (cmd == "offer") {
            if (rest.size() < 2) return fail("offer FILE");
            auto artifact = hash_file(rest[1]);
            if (!artifact) return fail(artifact.error().message());
            auto item = artifact_offer_item(*artifact, std::filesystem::absolute(rest[1]));
            if (!item) return fail(item.error());
            auto pushed = block_on(channel->enqueue(std::move(*item)));
            if (!pushed) return fail(pushed.error().message());
            start();
            block_on(follow(channel, [channel]() -> Task<bool> { co_return co_await queue_empty(channel); }));
            leave(0);
        }
        if (cmd == "request") {
            if (rest.size() < 3) return fail("request KIND JSON [--wait S]");
            auto payload = nlohmann::json::parse(rest[2], nullptr, false);
            if (payload.is_discarded()) return fail("JSON: не разобрать");
            int wait_s = rest.size() > 4 && rest[3] == "--wait" ? std::stoi(rest[4]) : 30;
            auto rx = block_on(channel->request(rest[1], payload));
            if (!rx) return fail(rx.error().message());
            start();
            auto answer = block_on([](ReplySlot::Receiver r, int s) -> Task<std::optional<std::string>> {
                auto wait = r.recv();
                auto got = co_await timeout(std::chrono::seconds(s), std::move(wait));
                if (!got || !*got) co_return std::nullopt;
                co_return std::move(**got);
            }(std::move(*rx), wait_s));
            if (!answer) leave(fail("нет ответа"));
            say(*answer);
            leave(0);
        }
        // state
        if (rest.size() < 2) return fail("state NAME");
        start();
        auto value = block_on([](std::shared_ptr<LinkChannel> ch, std::string name) -> Task<std::optional<nlohmann::json>> {
            auto status = ch->status_receiver();
            for (int i = 0; i < 300 && status.borrow_and_update().kind != LinkStatus::Kind::Online; ++i) {
                auto wait = status.changed();
                co_await timeout(std::chrono::milliseconds(50), std::move(wait));
            }
            co_return co_await ch->state(name);
        }(channel, rest[1]));
        if (!value) leave(fail("нет ответа"));
        say(value->dump());
        leave(0);
    }
    if (cmd == "connect") {
        auto result = block_on([](Route route, LinkIdentity id) -> Task<LinkResult> {
            auto conn = co_await make_connection();
            co_return co_await connect_brain_within(conn, route, id, std::chrono::seconds(15));
        }(*args->brain, identity));
        if (!result) return fail(result.error());
        std::printf("ok\n");
        return 0;
    }
    return fail("unknown command: " + cmd);
}
