#include "shell/people_commands.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "base/text.h"
#include "fal/gate.h"
#include "guestbot/course.h"
#include "guestbot/poll.h"
#include "settings/people.h"
#include "settings/secrets.h"
#include "settings/state.h"
#include "shell/app_state.h"
#include "shell/setup.h"

namespace kv {

namespace {

// Held by a saving command from its change until the Mac has been told, so two saves reach the Mac in the order
// they were made. The settings lock is taken only for the change and the save: a slow brain must not hold up the
// bot's read of the guest list or any other command.
std::mutex& people_change_mutex() {
    static std::mutex m;
    return m;
}

using Change = std::function<std::expected<std::vector<Person>, std::string>(std::vector<Person>)>;

cmd::Result change_people(cmd::Context& ctx, const Change& change) {
    std::lock_guard serial(people_change_mutex());
    std::vector<Person> people;
    std::vector<std::string> ids;
    bool node = false;
    {
        // From the file as it now stands: a right the owner took by hand since stays taken.
        auto config = KV_TRY(ctx.state->config.change());
        people = KV_TRY(change(people_of(*config)));
        store_people(*config, people);
        // Kept in memory even when the file cannot be written: the next save of the settings stores it.
        KV_TRY_VOID(config.save());
        ids = config->telegram_allow_from;
        node = config->mode == Mode::node;
    }
    if (node) {
        // Each gives the Mac's answer or nothing (no link, no answer in time); neither fails the command.
        (void)ctx.runtime->allow_telegram(ids);
        (void)ctx.runtime->set_guests(people);
    }
    return people_to_json(people);
}

cmd::Result people_list(cmd::Context& ctx, const cmd::Args&) {
    return people_to_json(people_of(ctx.state->config.snapshot()));
}

// A sender is known to the bot by its Telegram id written in decimal, as the Bot API gives it: only that form
// can ever match one.
bool is_telegram_id(std::string_view id) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    return ec == std::errc{} && end == id.data() + id.size() && std::to_string(value) == id;
}

cmd::Result person_save(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    std::string name = KV_TRY(args.required<std::string>("name"));
    std::vector<Skill> can = KV_TRY(args.required<std::vector<Skill>>("can"));
    return change_people(ctx, [&](std::vector<Person> people) -> std::expected<std::vector<Person>, std::string> {
        const std::string key = text::trim(id);
        // A person stored before this check keeps being editable; only a new id must be one the bot can meet.
        const bool known = std::any_of(people.begin(), people.end(), [&](const Person& p) { return p.id == key; });
        if (!key.empty() && !known && !is_telegram_id(key))
            return std::unexpected(std::string(
                "идентификатор в телеграме — это число, например 123456789"));
        return people_with_saved(std::move(people), id, name, can);
    });
}

cmd::Result person_remove(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    return change_people(ctx, [&](std::vector<Person> people) { return people_without(std::move(people), id); });
}

cmd::Result guest_bot_ready(cmd::Context&, const cmd::Args&) {
    return secret_present(std::string(kGuestBotSecret));
}

// How the running guest bot's last poll went: {"state": "off" | "waiting" | "reached" | "failed"}, with
// "failure" for the last.
cmd::Result guest_bot_state(cmd::Context&, const cmd::Args&) {
    std::shared_ptr<PollOutcome> outcome;
    {
        GuestBotSlot& slot = guest_bot_slot();
        std::lock_guard l(slot.mutex);
        outcome = slot.outcome;
    }
    json::Json answer;
    if (!outcome) {
        answer = json::Json{{"state", "off"}};
    } else {
        auto v = outcome->view();
        switch (v.kind) {
            case PollOutcome::Kind::waiting: answer = json::Json{{"state", "waiting"}}; break;
            case PollOutcome::Kind::reached: answer = json::Json{{"state", "reached"}}; break;
            case PollOutcome::Kind::failed: answer = json::Json{{"state", "failed"}, {"failure", v.failure}}; break;
        }
    }
    // A guest's work the owner's settings could not do: what he must set, told under the guest card.
    if (auto need = owner_setup_need()) answer["owner_setup"] = json::Json{{"work", need->work}, {"what", need->what}};
    // A paid result that never came: the work ended, its link or ticket kept for the owner.
    if (auto lost = owner_held_notice())
        answer["held_lost"] = json::Json{{"work", lost->work}, {"request", lost->request}, {"kept", lost->kept}};
    // Paid works held back because this folder cannot tell whether it is the original or a copy: the owner chooses.
    json::Json held = json::Json::array();
    for (const PaidHoldNotice& n : paid_gate_notices())
        held.push_back(json::Json{{"work", n.work}, {"id", n.id}, {"why", n.why}});
    if (!held.empty()) answer["held_back"] = std::move(held);
    // Works the owner left to the original: his «это копия» can be taken back.
    json::Json left = json::Json::array();
    for (const PaidHoldNotice& n : paid_left_notices()) left.push_back(json::Json{{"work", n.work}, {"id", n.id}});
    if (!left.empty()) answer["left_to_original"] = std::move(left);
    // The settings file does not read: the guests' rights stay as last read, and the owner is to mend the file.
    if (auto unreadable = paid_settings_unreadable()) answer["settings_unreadable"] = *unreadable;
    return answer;
}

// The owner's choice for the id of held-back works: «это основная папка» gives them back to this folder, «это
// копия» leaves them to the original. The guest bot is started again so that what came back is taken up now;
// job shoots and castings take theirs up at their next run.
cmd::Result state_folder_settle(cmd::Context& ctx, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    bool original = KV_TRY(args.required<bool>("original"));
    if (auto settled = settle_paid_owner(id, original); !settled) return std::unexpected(settled.error());
    if (original && ctx.state->start_guest_bot) ctx.state->start_guest_bot();
    return json::Json(nullptr);
}

// «Это копия» taken back: the id's works are held back again and the owner chooses anew.
cmd::Result state_folder_reopen(cmd::Context&, const cmd::Args& args) {
    std::string id = KV_TRY(args.required<std::string>("id"));
    if (auto reopened = reopen_paid_owner(id); !reopened) return std::unexpected(reopened.error());
    return json::Json(nullptr);
}

}  // namespace

cmd::Table people_commands() {
    return {
        {"people_list", cmd::Runs::task, people_list},
        {"person_save", cmd::Runs::task, person_save},
        {"person_remove", cmd::Runs::task, person_remove},
        {"guest_bot_ready", cmd::Runs::task, guest_bot_ready},
        {"guest_bot_state", cmd::Runs::task, guest_bot_state},
        {"state_folder_settle", cmd::Runs::task, state_folder_settle},
        {"state_folder_reopen", cmd::Runs::task, state_folder_reopen},
    };
}

}  // namespace kv
