#pragma once
// The meeting summary: a cloud language model writes a short protocol of the meeting from its transcript.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/transcript.h"

namespace kv::processing {

// The fixed system prompt of both providers; its first rule (a "# " title line) is what extract_title reads.
extern const std::string_view SUMMARY_SYSTEM_PROMPT;

// The stage's text for a meeting without speech.
inline constexpr std::string_view kSilentSummary = "Речь не распознана: на записи тишина.";
// At most this many characters of transcript text go into one request.
inline constexpr std::size_t kSummaryInputChars = 120000;

struct SummaryError {
    std::string text;
    // "модель: {}"
    std::string message() const;
    bool operator==(const SummaryError&) const = default;
};

using SummaryResult = std::expected<std::string, SummaryError>;

class SummaryProvider {
public:
    SummaryProvider(std::string key, std::string model, std::chrono::milliseconds timeout)
        : key(std::move(key)), model(std::move(model)), timeout(timeout) {}
    virtual ~SummaryProvider() = default;
    // The trimmed summary, never empty; one spend line when it came.
    virtual SummaryResult summarize(const std::string& text) const = 0;

    const std::string key;  // as stored
    const std::string model;
    const std::chrono::milliseconds timeout;
};

class AnthropicProvider : public SummaryProvider {
public:
    using SummaryProvider::SummaryProvider;
    // With ANTHROPIC_API_KEY; none when it is unset or blank.
    static std::unique_ptr<AnthropicProvider> configured(std::string model);
    SummaryResult summarize(const std::string& text) const override { return summarize_anthropic(text); }
    SummaryResult summarize_anthropic(const std::string& text) const;
};

class OpenAiProvider : public SummaryProvider {
public:
    using SummaryProvider::SummaryProvider;
    // With OPENAI_API_KEY; none when it is unset or blank.
    static std::unique_ptr<OpenAiProvider> configured(std::string model);
    SummaryResult summarize(const std::string& text) const override { return summarize_openai(text); }
    SummaryResult summarize_openai(const std::string& text) const;
};

using ProviderList = std::vector<std::unique_ptr<SummaryProvider>>;

// The model chosen for the summary role goes to the provider of its family (ids beginning with "claude" are
// Anthropic's, all others OpenAI's), which is tried first; the other provider, when configured, follows with the
// role's candidate of its own family. Read afresh on every call.
ProviderList summary_providers();
inline constexpr std::string_view kAnthropicFallbackModel = "claude-sonnet-5";
inline constexpr std::string_view kOpenAiFallbackModel = "gpt-5.5";

using Summarizer = std::function<SummaryResult(const ProviderList&, const std::string&)>;

// None when the transcript holds no speech (no provider is asked); else the summary or the error.
std::expected<std::optional<std::string>, SummaryError> summarize_transcript(const Transcript& transcript,
                                                                             const ProviderList& providers,
                                                                             const Summarizer& summarizer);
// The first provider's summary that comes; the failures of all joined by "; " when none does.
SummaryResult summarize_with_providers(const ProviderList& providers, const std::string& text);

// The first non-blank line when it is a "#" heading: its text, at most 120 characters.
std::optional<std::string> extract_title(std::string_view summary);

// The estimated price of one summary: 4 characters a token, $3 per million in, $15 per million out.
double summary_cost(std::size_t input_chars, std::size_t output_chars);

}  // namespace kv::processing
