#pragma once
// A guest work and what of it is kept on disk: one folder per guest under <state>/последняя-правка with the latest
// request, its source, the latest result and one JSON record per work, rewritten at every change of state.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "guestbot/access.h"
#include "fal/fal.h"
#include "fal/gate.h"

namespace kv {

enum class GuestJobState { Queued, Running, Failed, Ready, Delivered, DeliveryFailed };

// "queued", "running", "failed", "ready", "delivered", "delivery_failed".
std::string_view guest_job_state_text(GuestJobState s);
// The accusative label that completes "Делаю {}…": "картинку", "футаж", "переделанное видео", …
std::string_view guest_kind_label(GuestKind k);

// A work in progress.
struct GuestWork {
    std::string id;     // "<unix seconds>-<counter % 1000, three digits>"
    std::string guest;  // the sender id text
    std::string chat;   // the chat id text to answer in
    GuestKind kind = GuestKind::Picture;
    std::string request;
    std::optional<std::string> source;  // a data URL of the guest's picture or clip
    std::string error;                  // once there is one
    // The state folder id it was begun under (paid_work_owner); empty in a record written before records named it.
    std::string owner;
};

// The work as the paid-work gate asks for it: its label, the folder it was begun under, its guest and his right.
PaidWork guest_paid_work(const GuestWork& work);

// A new work id from the process-wide counter.
std::string next_work_id();
// A new work id of this guest: the next from the counter that names no record in the guest's folder, so a work of
// a restarted process never takes over the record of an earlier one begun within the same second.
std::string next_work_id(std::string_view guest_id);
// The id of these seconds and the first counter value drawn from `next` whose record is not in the guest's folder
// (after a whole turn of the counter, the last one drawn).
std::string unused_work_id(std::string_view guest_id, std::uint64_t unix_seconds,
                           const std::function<std::uint64_t()>& next);
// The id for these seconds and counter value.
std::string work_id(std::uint64_t unix_seconds, std::uint64_t counter);

// The first 64 characters of the id, each ASCII letter or digit kept and every other character "_"; an empty
// result is "неизвестный".
std::string guest_key(std::string_view guest_id);
// <state>/последняя-правка/<guest key>; creates nothing.
std::filesystem::path guest_work_folder(std::string_view guest_id);

// Best effort: the folder, просьба.txt, and the decoded source as исходник.jpg or исходник.mp4 (a work without a
// source removes исходник.jpg only).
void prepare_guest_folder(std::string_view guest_id, std::string_view request, const std::optional<std::string>& source);

// Best effort: the work's own request and source (просьба.txt, исходник.jpg or исходник.mp4) in its folder of
// steps, so that a work taken up later computes from what it was asked, whatever the guest asked since.
void keep_work_inputs(const GuestWork& work);
// The file of the work's own inputs by name ("просьба.txt", "исходник.jpg", "исходник.mp4"): in its folder of
// steps; for a work recorded before works kept them, the guest folder's while no later work of his was recorded;
// none otherwise.
std::optional<std::filesystem::path> guest_work_input(std::string_view guest_id, std::string_view work_id,
                                                      std::string_view name);

// The record of the work in this state with the thread's collected fal outputs (or the given ones); `at` is this
// moment.
json::Json guest_job_record(GuestJobState state, const GuestWork& work);
json::Json guest_job_record(GuestJobState state, const GuestWork& work, const std::vector<FalOutput>& outputs);
// <guest folder>/задачи/<id>.json
std::filesystem::path guest_job_path(std::string_view guest_id, std::string_view work_id);
// <guest folder>/задачи/<id>: the work's folder, where its paid steps keep their request files, links and files
// until the work is over.
std::filesystem::path guest_work_steps(std::string_view guest_id, std::string_view work_id);
// Best effort: the work's folder removed once the work is over (its result delivered or stored, or its failure
// told), so the folders of finished works do not pile up.
void forget_guest_steps(std::string_view guest_id, std::string_view work_id);
// Best effort: the record written as задачи/<id>.json in the guest folder, replacing an older version.
void save_guest_job(GuestJobState state, const GuestWork& work);
void save_guest_job(GuestJobState state, const GuestWork& work, const std::vector<FalOutput>& outputs);
// Best effort: результат.<ext> ("jpg" or "mp4") in the guest folder, written atomically so a crash never leaves
// half a paid result for a resend.
void save_guest_result(std::string_view guest_id, std::string_view bytes, std::string_view ext);
// The newer of результат.mp4 and результат.jpg by modification time, результат.jpg on a tie; none when neither.
std::optional<std::filesystem::path> latest_guest_result(std::string_view guest_id);

}  // namespace kv
