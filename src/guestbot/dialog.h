#pragma once
// The guest dialog: for every input of a guest, what the bot answers and whether a work is to be made, with the
// step each sender's conversation has reached. It sends nothing and runs nothing; the update handling does.
//
//   auto outcome = guest_dialog(steps, people, "42", ButtonPress{"job:картинка"});
//   // TextReply{"Пришлите исходник — картинку."}, and the sender waits with a source
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "guestbot/access.h"
#include "telegram/bot_api.h"
#include "settings/people.h"

namespace kv {

// One input, made from one update. Sources are data URLs (image/jpeg, video/mp4).
struct StartCommand {
    bool operator==(const StartCommand&) const = default;
};
struct TextMessage {
    std::string text;
    bool operator==(const TextMessage&) const = default;
};
struct PictureMessage {
    std::string source;
    std::string caption;
    bool operator==(const PictureMessage&) const = default;
};
struct ClipMessage {
    std::string source;
    std::string caption;
    bool operator==(const ClipMessage&) const = default;
};
struct ButtonPress {
    std::string data;
    bool operator==(const ButtonPress&) const = default;
};
using GuestInput = std::variant<StartCommand, TextMessage, PictureMessage, ClipMessage, ButtonPress>;

// The step of one sender; a sender without an entry is Idle.
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct WaitingSource {
    GuestKind kind;
    bool operator==(const WaitingSource&) const = default;
};
struct WaitingRequest {
    GuestKind kind;
    std::string source;  // empty when the work has none (yet)
    bool operator==(const WaitingRequest&) const = default;
};
struct LastWork {
    GuestKind kind;
    std::string source;
    std::string request;
    std::string result;  // the delivered picture as a data URL; empty for other results and failures
    bool operator==(const LastWork&) const = default;
};
struct WaitingCorrection {
    GuestKind kind;
    std::string source;   // what the new work starts from
    std::string request;  // the earlier request the correction is added to; empty when it stands alone
    bool operator==(const WaitingCorrection&) const = default;
};
struct ClipChoice {
    std::string clip;
    std::string caption;
    bool operator==(const ClipChoice&) const = default;
};
using GuestSteps = std::variant<Idle, WaitingSource, WaitingRequest, LastWork, WaitingCorrection, ClipChoice>;

// What the caller does.
struct MenuReply {  // the text with the sender's menu
    std::string text;
    bool operator==(const MenuReply&) const = default;
};
struct TextReply {
    std::string text;
    bool operator==(const TextReply&) const = default;
};
struct NewWork {
    GuestKind kind;
    std::string request;
    std::optional<std::string> source;
    bool operator==(const NewWork&) const = default;
};
struct ChoiceReply {
    std::string text;
    std::vector<Button> buttons;
    bool operator==(const ChoiceReply&) const = default;
};
struct NoReply {
    bool operator==(const NoReply&) const = default;
};
using DialogOutcome = std::variant<MenuReply, TextReply, NewWork, ChoiceReply, NoReply>;

// The steps of every sender, shared by the workers. The lock is held only inside the three operations below.
struct GuestStepTable {
    std::mutex mutex;
    std::map<std::string, GuestSteps, std::less<>> entries;
};

GuestSteps guest_steps_get(GuestStepTable& table, std::string_view sender);
void guest_steps_set(GuestStepTable& table, std::string_view sender, GuestSteps step);
// Records the delivered picture of a LastWork; any other step, or none, stays as it is.
void guest_steps_update(GuestStepTable& table, std::string_view sender, std::string result);

// The menu buttons of the kinds open to the sender, in menu order; empty for a sender not on the list.
std::vector<Button> guest_menu(const std::vector<Person>& people, std::string_view sender);

// The outcome for this input; a sender not on the list gets NoReply and his step is not touched.
DialogOutcome guest_dialog(GuestStepTable& table, const std::vector<Person>& people, std::string_view sender,
                           GuestInput input);

}  // namespace kv
