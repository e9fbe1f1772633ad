#pragma once
// Fake Anthropic and OpenAI endpoints for the language-model calls: two loopback servers reached through
// KORVANE_ANTHROPIC_URL and KORVANE_OPENAI_URL for the life of the object, and the answer bodies both speak.
#include <string>
#include <string_view>

#include "testing/fake_http.h"
#include "testing/testing.h"

namespace kv::testing {

class ModelPeers {
public:
    ModelPeers();
    FakeHttpServer anthropic, openai;

    // A Messages answer whose content is the given array of blocks (JSON text).
    static FakeResponse anthropic_blocks(std::string blocks_json, int status = 200);
    // A Messages answer of one text block.
    static FakeResponse anthropic_text(std::string_view text);
    // A chat completion of one choice whose message content is the text.
    static FakeResponse openai_text(std::string_view text);
    // The service's overload error (status 529, an error object).
    static FakeResponse overloaded();

private:
    EnvGuard anthropic_url_, openai_url_;
};

}  // namespace kv::testing
