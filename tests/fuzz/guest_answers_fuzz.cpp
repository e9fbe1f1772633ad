// Fuzz target of the guest bot's readers of model answers: a text read as a picture brief, a footage plan and a
// provider's reply, and put through the word test. No input may crash or throw, and what is read is trimmed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "brain/model_answer.h"
#include "guestbot/analysis.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "guest-answers: %s\n", what);
    std::abort();
}

bool trimmed(const std::string& s) { return kv::text::trim(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace kv::guestbot;
    if (auto brief = read_picture_brief(text)) {
        if (brief->instruction.empty() || !trimmed(brief->instruction)) fail("a brief's instruction is not trimmed text");
        for (const auto& item : brief->preserve)
            if (item.empty() || !trimmed(item)) fail("a kept item is not trimmed text");
        if (brief->body == BodyChange::figure) fail("a model's brief names the figure only");
    }
    if (auto plan = read_footage_plan(text)) {
        if (plan->scene.empty() && plan->motion.empty()) fail("a plan without scene and motion");
        if (!trimmed(plan->scene) || !trimmed(plan->motion)) fail("a plan's text is not trimmed");
    }
    if (auto value = answer_json(text)) {
        (void)kv::anthropic_reply(*value);
        (void)kv::openai_reply(*value);
    }
    if (auto body = classify_figure_request(text); body && static_cast<int>(*body) > 3) fail("an unknown body change");
    return 0;
}
