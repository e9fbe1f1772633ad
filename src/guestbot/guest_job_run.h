#pragma once
// Computing one guest work: from the kind, the optional source and the request text to a picture, a clip, a
// polished text or an error text for the guest. Blocking; runs on the guest's worker thread inside a computing
// slot, under the work's task budget and with the thread's fal output collector on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guestbot/access.h"
#include "fal/fal.h"

namespace kv {

// What a work produced.
struct GuestResult {
    enum class Kind { Picture, Video, Text, Error };
    Kind kind = Kind::Error;
    // Picture: the image bytes as downloaded (stored and sent as JPEG); Video: MP4 bytes; Text: the text;
    // Error: the text shown to the guest after "Не вышло: ".
    std::string content;
    // An Error the owner's configuration caused (a key not set): what he must set. The guest is told only that the
    // work cannot be done now; this goes to the owner's access screen.
    std::string owner_setup;
    // The secrets any one of which mends it: once one is set, the access screen no longer asks for it.
    std::vector<std::string> owner_keys;
    // An Error of a paid step whose result is paid for and still held (its link or its ticket kept): the work is
    // not over, a later try takes the result up without paying again.
    bool held = false;

    static GuestResult picture(std::string bytes) { return {Kind::Picture, std::move(bytes), {}, {}}; }
    static GuestResult video(std::string bytes) { return {Kind::Video, std::move(bytes), {}, {}}; }
    static GuestResult text(std::string t) { return {Kind::Text, std::move(t), {}, {}}; }
    static GuestResult error(std::string why) { return {Kind::Error, std::move(why), {}, {}}; }
    static GuestResult unavailable(std::string why, std::string what_to_set, std::vector<std::string> keys) {
        return {Kind::Error, std::move(why), std::move(what_to_set), std::move(keys)};
    }
    static GuestResult held_back(std::string why) { return {Kind::Error, std::move(why), {}, {}, true}; }

    bool operator==(const GuestResult&) const = default;
};

// What the owner sets for the works that need the fal key.
inline constexpr std::string_view kFalKeySetup = "ключ fal (FAL_KEY) — на вкладке «Источники», в карточке «Видео»";
// What the owner sets for a text work: a language model's key.
inline constexpr std::string_view kTextKeySetup = "ключ Anthropic или OpenAI — на вкладке «Ключи»";

// `source` is a data URL of the guest's picture or clip, absent when the work has none. Picture results have
// already passed the empty-frame rule (one more run on a dark frame).
//
// Every paid step goes the one paid-result road (fal/paid_result.h) in `steps`, the work's folder: its request
// file, then its result's link, then its file, numbered in the order the steps are begun (guest_step_file). The
// link of the work's result stays until the work is over, so a work cut off by a quit anywhere after its last
// request was paid is delivered by the next start without paying again. Without a folder the steps go to a
// scratch folder that goes when the work returns.
GuestResult run_guest_job(GuestKind kind, const std::optional<std::string>& source, const std::string& request,
                          const std::filesystem::path& steps = {});

// The file of paid step n in the work's folder: "<nn>.<ext>" for the step whose file is the work's result,
// "<nn>.шаг.<ext>" for one that only leads to it (a first frame, a figure whose face is still to be put back).
std::filesystem::path guest_step_file(const std::filesystem::path& steps, unsigned n, bool result,
                                      std::string_view ext);
// The extension of a work's result file: "jpg" for a picture, "mp4" for a clip.
std::string_view guest_result_ext(GuestKind kind);

// The file of a work's folder that tells its first run gave a dark frame: it holds the number of paid steps that
// run began, after which the second run numbers its own, also when it is taken up after a restart.
std::filesystem::path guest_dark_mark(const std::filesystem::path& steps);

// The empty-frame rule for a picture taken up from step `step` of the work's folder rather than fetched by the run:
// the picture as it is when not dark; a dark one drops its link and, after the first run, gives what `rerun` (the
// second run) gives, after the second the refusal text, as for a picture fetched at once.
GuestResult dark_frame_rule(GuestResult picture, const std::filesystem::path& steps, unsigned step,
                            const std::function<GuestResult()>& rerun);

// Whether this submitted request of a work is its last paid step, whose file is the work's result: false for a
// first frame that is still to be animated and for a figure whose face is still to be put back.
bool guest_final_request(const Ticket& ticket);

}  // namespace kv
