#pragma once
// What a shoot needs of the world its clip belongs to. The world store sits above video production (it uses
// video's own records and its paid requests), so video reaches it only through this seam; the store gives the
// one implementation (worlds/clip_world.h) and the program that shoots hands it in.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "video/records.h"

namespace kv {

// One entry of a world's event log.
struct ClipWorldEvent {
    std::int64_t at = 0;  // Unix seconds
    std::string title;
    std::string what;
    std::vector<std::string> who;
    bool operator==(const ClipWorldEvent&) const = default;
};

// An opened world. Readers never fail: what cannot be read counts as absent.
class ClipWorld {
public:
    virtual ~ClipWorld() = default;
    // The name stored with the shoot.
    virtual std::string name() const = 0;
    // The character cards, in the world's own order.
    virtual std::vector<Character> characters() const = 0;
    // What an image model is given for the hero's approved portrait or character sheet; none without one.
    virtual std::optional<std::string> portrait_url(std::string_view hero) const = 0;
    virtual std::optional<std::string> sheet_url(std::string_view hero) const = 0;
    // The world's style when it differs from the default style, else four empty texts.
    virtual Style style_override() const = 0;
    // The failure's text on error.
    virtual std::expected<void, std::string> append_event(const ClipWorldEvent& e) const = 0;
};

// Opens worlds by name.
class ClipWorlds {
public:
    virtual ~ClipWorlds() = default;
    // The failure's text when the world cannot be opened (for example when it does not exist).
    virtual std::expected<std::shared_ptr<const ClipWorld>, std::string> open(std::string_view name) const = 0;
};

}  // namespace kv
