#include "testing/model_peers.h"

#include <nlohmann/json.hpp>

namespace kv::testing {

ModelPeers::ModelPeers()
    : anthropic_url_("KORVANE_ANTHROPIC_URL", anthropic.url("")), openai_url_("KORVANE_OPENAI_URL", openai.url("")) {}

FakeResponse ModelPeers::anthropic_blocks(std::string blocks_json, int status) {
    return {status, {{"Content-Type", "application/json"}},
            R"({"id":"msg_1","type":"message","role":"assistant","content":)" + blocks_json + "}"};
}

FakeResponse ModelPeers::anthropic_text(std::string_view text) {
    nlohmann::json blocks = nlohmann::json::array({{{"type", "text"}, {"text", text}}});
    return anthropic_blocks(blocks.dump());
}

FakeResponse ModelPeers::openai_text(std::string_view text) {
    nlohmann::json body = {{"id", "chatcmpl-1"},
                           {"choices", nlohmann::json::array({{{"index", 0},
                                                               {"message", {{"role", "assistant"}, {"content", text}}}}})}};
    return {200, {{"Content-Type", "application/json"}}, body.dump()};
}

FakeResponse ModelPeers::overloaded() {
    return {529, {{"Content-Type", "application/json"}},
            R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"};
}

}  // namespace kv::testing
