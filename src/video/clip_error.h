#pragma once
// The one error of clip production, also returned by casting: its text is a complete sentence for the user.
#include <string>
#include <vector>

#include "base/error.h"
#include "fal/fal.h"

namespace kv {

struct HttpError;
struct PaidError;

struct ClipError {
    enum class Kind { NoFalKey, NoShots, BadScript, Fal, Network, Ffmpeg, Busy, Other, Fs };
    Kind kind = Kind::Other;
    std::string text;  // BadScript, Network, Ffmpeg, Busy (the folder as shown), Other, Fs: the payload's text
    FalError fal;      // Fal only, carried unchanged

    static ClipError no_fal_key() { return {Kind::NoFalKey, {}, {}}; }
    static ClipError no_shots() { return {Kind::NoShots, {}, {}}; }
    static ClipError bad_script(std::string problems) { return {Kind::BadScript, std::move(problems), {}}; }
    // Each problem on a line of its own, "— {problem}".
    static ClipError from_problems(const std::vector<std::string>& problems);
    static ClipError from(FalError e) { return {Kind::Fal, {}, std::move(e)}; }
    static ClipError from(const HttpError& e);
    static ClipError from(const PaidError& e);
    static ClipError network(std::string why) { return {Kind::Network, std::move(why), {}}; }
    static ClipError ffmpeg(std::string last_line) { return {Kind::Ffmpeg, std::move(last_line), {}}; }
    static ClipError busy(std::string folder) { return {Kind::Busy, std::move(folder), {}}; }
    static ClipError other(std::string text) { return {Kind::Other, std::move(text), {}}; }
    static ClipError from(const IoError& e) { return {Kind::Fs, e.message(), {}}; }

    std::string message() const;
    bool operator==(const ClipError&) const = default;
};

}  // namespace kv
