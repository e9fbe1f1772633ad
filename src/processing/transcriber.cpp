#include "processing/transcriber.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/ffmpeg_locate.h"
#include "settings/secrets.h"
#include "settings/state.h"

namespace kv::processing {

std::string TranscribeError::message() const {
    switch (kind) {
        case Kind::NoKey: {
            // The key as the keys screen names it, and the two ways to mend it: the key, or the offline engine.
            const KnownSecret* known = known_secret(detail);
            std::string_view label = known ? known->label : std::string_view(detail);
            return fmt::format("нет ключа {0}: расшифровка в облаке недоступна — задайте его на экране «Ключи», в строке "
                               "«{0}», или положите whisper-cli и модель в папку whisper среды (она названа на экране "
                               "«Записи встреч»)",
                               label);
        }
        case Kind::Ffmpeg: return fmt::format("ffmpeg: {}", detail);
        case Kind::Service: return fmt::format("сервис распознавания: {}", detail);
        case Kind::Io: return fmt::format("файловая система: {}", detail);
    }
    return detail;
}

process::Command ffmpeg_command() {
    process::Command c(find_ffmpeg(state_dir() / "runtime").string());
    c.no_window = true;
    c.capture = true;
    return c;
}

std::expected<process::Output, process::ProcessError> run_to_end(process::Command command) {
    auto child = process::Child::spawn(std::move(command));
    if (!child) return std::unexpected(child.error());
    process::ExitStatus status = child->wait_blocking();
    process::Output output = child->take_output();
    output.status = status;
    return output;
}

TranscribeError start_failure(const process::ProcessError& e) {
    return {TranscribeError::Kind::Io, e.detail.empty() ? e.message() : e.detail};
}

std::optional<std::string> last_stderr_line(std::string_view bytes) {
    process::LineReader reader;
    std::vector<std::string> lines;
    reader.feed(bytes, lines);
    if (auto last = reader.finish()) lines.push_back(std::move(*last));
    if (lines.empty()) return std::nullopt;
    return std::move(lines.back());
}

std::string shortest_number(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buf, end);
}

std::optional<double> parse_number(std::string_view word) {
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    if (word.empty() || word.front() == '+' || word.front() == '-') return std::nullopt;
    double value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, std::chars_format::general);
    if (ec != std::errc() || end != word.data() + word.size()) {
        // from_chars takes "inf" and "nan" but not every spelling of them; the rest it refused is no number.
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace kv::processing
