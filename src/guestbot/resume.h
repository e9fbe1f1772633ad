#pragma once
// Guest works that an earlier run left unfinished (a quit or a crash cut them off after the guest's update was
// confirmed, so nothing would ever run them again), taken up when the bot starts: what was paid is awaited
// without paying again and delivered as usual, a work cut off on its way to the result with that step's paid
// result still held goes on from it, and a work that has nothing paid left is closed as failed, the guest told so.
// A result that cannot be fetched yet keeps the work open for a bounded time, as in the course of a work.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "guestbot/course.h"
#include "guestbot/guest_job.h"
#include "guestbot/poll.h"

namespace kv {

// A record left "queued" or "running", read back.
struct UnfinishedWork {
    GuestWork work;                // id, guest (also the chat: the guest's own chat with the bot), kind, request
    GuestJobState state = GuestJobState::Running;
    std::vector<FalOutput> outputs;  // the record's requests, so that its later versions keep naming them
    std::filesystem::path record;
    bool inputs = false;  // the work's own request was found (guest_work_input)
};

// Every record under <state>/последняя-правка left "queued" or "running", of guests whose folder is a sender id.
// A record that does not read, or whose job is not a known label, is left alone.
std::vector<UnfinishedWork> unfinished_guest_works();

// Carries one unfinished work to its end on the calling thread: its requests still ticketed are awaited, the last
// one's file delivered when it is the work's result (a picture through the empty-frame rule), a held step on the way
// to it taken up and the work computed on inside a computing slot; otherwise the record is finished as failed and
// the guest told. A result still held is tried again here until the bound (carry_guest_work). Stopped again by a
// quit, it leaves the record, the ticket or the link as it found them.
void resume_guest_work(const TelegramClient& client, GuestBotState& state, const UnfinishedWork& unfinished);

// Hands every unfinished work to a thread of its own (state.held_works, under the bot's stop), so that the guest's
// worker answers what he sends meanwhile. Their count.
std::size_t resume_unfinished_works(const std::shared_ptr<GuestBot>& bot, const std::shared_ptr<GuestBotState>& state);

}  // namespace kv
