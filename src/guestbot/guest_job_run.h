#pragma once
// Computing one guest work: from the kind, the optional source and the request text to a picture, a clip, a
// polished text or an error text for the guest. Blocking; runs on the guest's worker thread inside a computing
// slot, under the work's task budget and with the thread's fal output collector on.
#include <optional>
#include <string>
#include <string_view>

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

    static GuestResult picture(std::string bytes) { return {Kind::Picture, std::move(bytes), {}}; }
    static GuestResult video(std::string bytes) { return {Kind::Video, std::move(bytes), {}}; }
    static GuestResult text(std::string t) { return {Kind::Text, std::move(t), {}}; }
    static GuestResult error(std::string why) { return {Kind::Error, std::move(why), {}}; }
    static GuestResult unavailable(std::string why, std::string what_to_set) {
        return {Kind::Error, std::move(why), std::move(what_to_set)};
    }

    bool operator==(const GuestResult&) const = default;
};

// What the owner sets for the works that need the fal key.
inline constexpr std::string_view kFalKeySetup = "ключ fal (FAL_KEY) — на вкладке «Источники», в карточке «Видео»";

// `source` is a data URL of the guest's picture or clip, absent when the work has none. Picture results have
// already passed the empty-frame rule (one more run on a dark frame).
GuestResult run_guest_job(GuestKind kind, const std::optional<std::string>& source, const std::string& request);

// Whether this submitted request of a work is its last paid step, whose file is the work's result: false for a
// first frame that is still to be animated and for a figure whose face is still to be put back.
bool guest_final_request(const Ticket& ticket);

}  // namespace kv
