#include "guestbot/delivery.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "fal/fal.h"

namespace kv {

namespace {

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
        if (text.find(w) != std::string_view::npos) return true;
    return false;
}

// "ё" read as "е"; both are two bytes in UTF-8, so the text keeps its length.
std::string without_yo(std::string s) {
    constexpr std::string_view yo = "ё", ye = "е";
    for (std::size_t at = s.find(yo); at != std::string::npos; at = s.find(yo, at + yo.size()))
        std::copy(ye.begin(), ye.end(), s.begin() + static_cast<std::ptrdiff_t>(at));
    return s;
}

}  // namespace

json::Json feedback_markup() {
    return json::Json{{"inline_keyboard", json::Json::array({json::Json::array({
                                              json::Json{{"text", "✏️ Внести правки"}, {"callback_data", "edit"}},
                                              json::Json{{"text", "👍 Всё супер"}, {"callback_data", "done"}},
                                          })})}};
}

json::Json resend_markup() { return button_markup({Button{"📩 Прислать ещё раз", "resend"}}); }

void deliver_guest_result(const TelegramClient& client, GuestStepTable& steps, const GuestWork& work,
                          const GuestResult& result, const UploadPauses& pauses) {
    std::expected<void, std::string> sent;
    switch (result.kind) {
        case GuestResult::Kind::Text: send_message(client, work.chat, result.content); break;
        case GuestResult::Kind::Video:
            save_guest_result(work.guest, result.content, "mp4");
            sent = send_video_or_document(client, work.chat, result.content, pauses);
            break;
        case GuestResult::Kind::Picture:
            save_guest_result(work.guest, result.content, "jpg");
            guest_steps_update(steps, work.guest, data_url(result.content, "image/jpeg"));
            sent = send_photo(client, work.chat, result.content, pauses);
            break;
        case GuestResult::Kind::Error: return;  // the course of the work reports errors itself
    }
    if (!sent) {
        GuestWork failed = work;
        failed.error = mask_bot_token(sent.error());
        save_guest_job(GuestJobState::DeliveryFailed, failed);
        send_message(client, work.chat,
                     fmt::format("Готово, но Телеграм не принял файл: {}. Работа сохранена и уже оплачена — заново "
                                 "платить не нужно: нажмите «Прислать ещё раз».",
                                 failed.error),
                     resend_markup());
        return;
    }
    save_guest_job(GuestJobState::Delivered, work);
    send_message(client, work.chat, "Как получилось?", feedback_markup());
}

bool is_resend_request(std::string_view text) {
    std::string lower = without_yo(text::to_lower(text));
    return contains_any(lower, {"пришли", "пришлите", "отправь", "отправьте", "скинь", "скиньте"}) &&
           contains_any(lower, {"еще раз", "снова", "повтори"});
}

void resend_latest_result(const TelegramClient& client, std::string_view chat, std::string_view guest,
                          const UploadPauses& pauses) {
    auto latest = latest_guest_result(guest);
    if (!latest) {
        send_message(client, chat, "Готовой работы у меня нет — пришлите задание заново.");
        return;
    }
    auto bytes = files::read(*latest);
    if (!bytes) {
        send_message(client, chat, fmt::format("Готовая работа не читается: {}", bytes.error().message()));
        return;
    }
    send_message(client, chat, "Отправляю то, что уже готово…");
    auto sent = latest->extension() == ".mp4" ? send_video_or_document(client, chat, *bytes, pauses)
                                              : send_photo(client, chat, *bytes, pauses);
    if (sent) {
        send_message(client, chat, "Как получилось?", feedback_markup());
        return;
    }
    send_message(client, chat,
                 fmt::format("Телеграм опять не принял файл: {}. Работа по-прежнему сохранена — нажмите «Прислать "
                             "ещё раз» чуть позже.",
                             sent.error()),
                 resend_markup());
}

}  // namespace kv
