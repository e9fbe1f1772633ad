#include "guestbot/updates.h"

#include "guestbot/delivery.h"
#include "settings/paths.h"
#include "fal/fal.h"

namespace kv {

namespace {

const json::Value* object_member(const json::Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    const json::Value* m = v->find(key);
    return m && m->is_object() ? m : nullptr;
}

// A member of this type only; anything else counts as absent.
const std::string* text_member(const json::Value* v, std::string_view key) {
    if (!v || !v->is_object()) return nullptr;
    const json::Value* m = v->find(key);
    return m && m->is_string() ? &m->string : nullptr;
}

std::optional<std::string> id_text(const json::Value* holder) {
    if (!holder || !holder->is_object()) return std::nullopt;
    auto id = telegram_int(holder->find("id"));
    if (!id) return std::nullopt;
    return std::to_string(*id);
}

std::optional<GuestInput> message_input(const json::Value& message, const FileFetcher& fetch,
                                        const VoiceTranscriber& transcribe, const std::filesystem::path& runtime) {
    const std::string* caption_member = text_member(&message, "caption");
    std::string caption = caption_member ? *caption_member : std::string();

    if (const json::Value* photo = message.find("photo"); photo && photo->is_array()) {
        // The versions grow in size; the last is the picture as sent.
        if (photo->items.empty()) return std::nullopt;
        const std::string* file = text_member(&photo->items.back(), "file_id");
        if (!file) return std::nullopt;
        auto bytes = fetch(*file);
        if (!bytes) return std::nullopt;
        return PictureMessage{data_url(*bytes, "image/jpeg"), std::move(caption)};
    }
    const std::string* voice = text_member(object_member(&message, "voice"), "file_id");
    if (!voice) voice = text_member(object_member(&message, "audio"), "file_id");
    if (voice) {
        auto bytes = fetch(*voice);
        if (!bytes || !transcribe) return std::nullopt;
        auto said = transcribe(*bytes, runtime);
        if (!said) return std::nullopt;
        return TextMessage{std::move(*said)};
    }
    const std::string* clip = text_member(object_member(&message, "video"), "file_id");
    if (!clip) {
        const json::Value* doc = object_member(&message, "document");
        const std::string* mime = text_member(doc, "mime_type");
        if (mime && mime->starts_with("video/")) clip = text_member(doc, "file_id");
    }
    if (clip) {
        auto bytes = fetch(*clip);
        if (!bytes) return std::nullopt;
        return ClipMessage{data_url(*bytes, "video/mp4"), std::move(caption)};
    }
    const std::string* text = text_member(&message, "text");
    if (text && text->starts_with("/start")) return StartCommand{};
    return TextMessage{text ? *text : std::string()};
}

void act(const TelegramClient& client, GuestBotState& state, const std::vector<Person>& people,
         const UpdateParties& who, const DialogOutcome& outcome) {
    if (const auto* o = std::get_if<MenuReply>(&outcome))
        send_message(client, who.chat, o->text, button_markup(guest_menu(people, who.sender)));
    else if (const auto* o = std::get_if<TextReply>(&outcome))
        send_message(client, who.chat, o->text);
    else if (const auto* o = std::get_if<ChoiceReply>(&outcome))
        send_message(client, who.chat, o->text, button_markup(o->buttons));
    else if (const auto* o = std::get_if<NewWork>(&outcome))
        perform_guest_work(client, state, who.chat, who.sender, *o);
}

}  // namespace

std::optional<UpdateParties> update_parties(const json::Value& update) {
    if (!update.is_object()) return std::nullopt;
    if (const json::Value* query = object_member(&update, "callback_query")) {
        auto sender = id_text(object_member(query, "from"));
        auto chat = id_text(object_member(object_member(query, "message"), "chat"));
        if (!sender || !chat) return std::nullopt;
        const std::string* id = text_member(query, "id");
        return UpdateParties{std::move(*sender), std::move(*chat), id ? *id : std::string()};
    }
    if (const json::Value* message = object_member(&update, "message")) {
        auto sender = id_text(object_member(message, "from"));
        auto chat = id_text(object_member(message, "chat"));
        if (!sender || !chat) return std::nullopt;
        return UpdateParties{std::move(*sender), std::move(*chat), std::nullopt};
    }
    return std::nullopt;
}

std::optional<GuestInput> update_input(const json::Value& update, const FileFetcher& fetch,
                                       const VoiceTranscriber& transcribe, const std::filesystem::path& runtime) {
    if (!update.is_object()) return std::nullopt;
    if (const json::Value* query = object_member(&update, "callback_query")) {
        const std::string* data = text_member(query, "data");
        return ButtonPress{data ? *data : std::string()};
    }
    if (const json::Value* message = object_member(&update, "message"))
        return message_input(*message, fetch, transcribe, runtime);
    return std::nullopt;
}

void handle_guest_update(const TelegramClient& client, GuestBotState& state, const std::vector<Person>& people,
                         const json::Value& update) {
    auto who = update_parties(update);
    // Nothing at all goes out for someone not on the list: no acknowledgement, no download.
    if (!who || !is_listed(people, who->sender)) return;
    if (who->callback_id) answer_callback_query(client, *who->callback_id);

    FileFetcher fetch = [&client](std::string_view file_id) { return download_telegram_file(client, file_id); };
    auto input = update_input(update, fetch, state.transcribe, runtime_dir());
    if (!input) return;

    const auto* press = std::get_if<ButtonPress>(&*input);
    const auto* text = std::get_if<TextMessage>(&*input);
    if ((press && press->data == "resend") || (text && is_resend_request(text->text))) {
        resend_latest_result(client, who->chat, who->sender, state.pauses);
        return;
    }
    act(client, state, people, *who, guest_dialog(state.steps, people, who->sender, std::move(*input)));
}

UpdateHandler guest_update_handler(std::shared_ptr<GuestBotState> state) {
    if (!state) state = std::make_shared<GuestBotState>();
    return [state](const TelegramClient& client, const QueuedUpdate& item) {
        handle_guest_update(client, *state, item.people, item.update);
    };
}

}  // namespace kv
