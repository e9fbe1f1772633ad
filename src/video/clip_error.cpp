#include "video/clip_error.h"

#include "fal/paid_result.h"
#include "settings/http_client.h"

namespace kv {

ClipError ClipError::from(const HttpError& e) { return network(e.message()); }

ClipError ClipError::from(const PaidError& e) {
    switch (e.kind) {
        case PaidError::Kind::Fal: return from(e.fal);
        case PaidError::Kind::Network: return network(e.text);
        case PaidError::Kind::Fs: return {Kind::Fs, e.text, {}};
        case PaidError::Kind::Other: return other(e.text);
    }
    return other(e.message());
}

ClipError ClipError::from_problems(const std::vector<std::string>& problems) {
    std::string lines;
    for (const auto& p : problems) {
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("— {}", p);
    }
    return bad_script(std::move(lines));
}

std::string ClipError::message() const {
    switch (kind) {
        case Kind::NoFalKey: return "ключ fal.ai не задан — генерировать нечем";
        case Kind::NoShots: return "в сценарии нет кадров";
        case Kind::BadScript: return fmt::format("сценарий не годится: {}", text);
        case Kind::Fal: return fal.message();
        case Kind::Network: return fmt::format("сеть: {}", text);
        case Kind::Ffmpeg: return fmt::format("ffmpeg не справился: {}", text);
        case Kind::Busy:
            return fmt::format("ролик уже снимается другим процессом ({}). Дождитесь конца той съёмки — вторая в тот "
                               "же каталог стёрла бы её кадры",
                               text);
        case Kind::Other: return text;
        case Kind::Fs: return fmt::format("файловая система: {}", text);
    }
    return text;
}

}  // namespace kv
