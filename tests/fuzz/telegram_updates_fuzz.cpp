// Fuzz target of the guest bot's reading of updates: a getUpdates answer through the reader, each update through
// the sender test, the parties, the input it makes (downloads and transcription answered by stubs) and the dialog.
// Updates come from anyone on the internet: nothing in them may crash, throw or hang the bot.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "guestbot/delivery.h"
#include "guestbot/dialog.h"
#include "telegram/bot_api.h"
#include "guestbot/updates.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "telegram-updates: %s\n", what);
    std::abort();
}

bool decimal_id(const std::string& s) {
    std::size_t i = s.starts_with('-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kv;
    HttpResponse answer;
    answer.status = 200;
    answer.body.assign(reinterpret_cast<const char*>(data), size);
    auto updates = read_updates(answer);
    if (!updates) return 0;

    // A file id starting with "x" fails to download; any other serves its own text.
    FileFetcher fetch = [](std::string_view id) -> std::expected<std::string, std::string> {
        if (id.starts_with('x')) return std::unexpected(std::string("нет файла"));
        return std::string(id);
    };
    VoiceTranscriber hear = [](std::string_view audio, const std::filesystem::path&) -> std::optional<std::string> {
        if (audio.empty()) return std::nullopt;
        return std::string(audio);
    };
    GuestStepTable steps;
    for (const json::Value& update : *updates) {
        auto sender = update_sender(update);
        if (sender && !decimal_id(*sender)) fail("a sender that is not a decimal id");
        auto who = update_parties(update);
        if (who && (!decimal_id(who->sender) || !decimal_id(who->chat))) fail("parties that are not decimal ids");
        auto input = update_input(update, fetch, hear, "/nonexistent");
        if (!input) continue;
        if (auto* p = std::get_if<PictureMessage>(&*input); p && !p->source.starts_with("data:image/jpeg;base64,"))
            fail("a picture that is not a JPEG data address");
        if (auto* c = std::get_if<ClipMessage>(&*input); c && !c->source.starts_with("data:video/mp4;base64,"))
            fail("a clip that is not an MP4 data address");
        // Every input goes through the dialog of a listed guest, twice so that a step reached is used once more.
        std::string id = who ? who->sender : "1";
        std::vector<Person> people{{id, "", {Skill::images, Skill::video, Skill::text}}};
        (void)guest_dialog(steps, people, id, *input);
        (void)guest_dialog(steps, people, id, *input);
        (void)is_resend_request(std::get_if<TextMessage>(&*input) ? std::get<TextMessage>(*input).text : "");
    }
    return 0;
}
