// korvane-linkctl: the node's side of the link from a shell, over the state folder (KORVANE_STATE_DIR).
//   key                                         prints the node's public key, making the link key if needed
//   --brain HOST:PORT --brain-key HEX connect   one connection attempt of at most 15 s: "ok" or the error text
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "link/connection.h"
#include "link/key.h"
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
