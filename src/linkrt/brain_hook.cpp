#include "linkrt/brain_hook.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/async.h"
#include "base/ffmpeg_locate.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "base/threads.h"
#include "link/channel.h"
#include "link/frame.h"
#include "link/upload.h"
#include "processing/transcript.h"
#include "settings/paths.h"
#include "settings/state.h"

namespace kv::linkrt {

using processing::PeerTranscription;
using processing::RememberOutcome;
using Clock = std::chrono::steady_clock;

namespace {

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::optional<std::vector<std::string>> read_record(const fs::path& record) {
    auto bytes = files::read(record);
    if (!bytes) return std::nullopt;
    auto list = json::read_text<std::vector<std::string>>(*bytes);
    if (!list) return std::nullopt;
    return std::move(*list);
}

// A torn record would make every file look new and offer it again, so it is replaced whole.
void write_record(const fs::path& record, const std::vector<std::string>& list) {
    auto text = json::to_pretty(json::Json(list));
    if (!text) return;
    fs::path tmp = record;
    tmp += ".tmp";
    (void)files::write_atomic(record, tmp, *text);
}

// The answer waited for until `deadline`: none when the time ran out, the waiter was dropped or the work of this
// thread is being stopped (the application quits), which is looked at between short waits.
std::optional<std::string> answer_by(link::ReplySlot::Receiver receiver, Clock::time_point deadline) {
    constexpr Duration kStopCheck = std::chrono::milliseconds(250);
    for (;;) {
        auto left = std::chrono::duration_cast<Duration>(deadline - Clock::now());
        if (left <= Duration::zero() || stop_requested()) return receiver.try_recv();
        auto got = block_on(timeout(std::min(left, kStopCheck), receiver.recv()));
        if (got) return std::move(*got);
    }
}

// The member "error" when it is a string.
std::optional<std::string> error_text(const json::Value& answer) {
    if (!answer.is_object()) return std::nullopt;
    const json::Value* e = answer.find("error");
    if (!e || !e->is_string()) return std::nullopt;
    return e->string;
}

}  // namespace

fs::path send_copy_path(const fs::path& input) {
    fs::path out = input;
    std::string name = input.filename().string();
    auto dot = name.rfind('.');
    name = (dot == std::string::npos ? name : name.substr(0, dot)) + ".отправка.mp3";
    return out.replace_filename(name);
}

std::optional<fs::path> encode_for_hand_off(const fs::path& input, const fs::path& ffmpeg,
                                            std::chrono::milliseconds limit) {
    fs::path send = send_copy_path(input);
    if (regular_file(send)) return send;
    // Absolute paths, each its own argument: a file name that starts with "-" is never read as an option.
    std::error_code ec;
    fs::path in = fs::absolute(input, ec);
    if (ec) return std::nullopt;
    fs::path out = fs::absolute(send, ec);
    if (ec) return std::nullopt;
    // ffmpeg writes beside the copy and the copy appears only whole: a killed or failed encode leaves no
    // fragment that a later call would take for the meeting. A part left by an earlier run is written over.
    fs::path part = out;
    part += ".часть";
    process::Command c(ffmpeg.string());
    c.no_window = true;
    c.capture = false;
    for (std::string a : {"-v", "error", "-y", "-i"}) c.arg(a);
    c.arg(in.string());
    for (std::string a : {"-ac", "1", "-ar", "16000", "-b:a", "32k", "-f", "mp3"}) c.arg(a);
    c.arg(part.string());
    auto ran = process::run(std::move(c), limit);
    if (!ran || !ran->status.success() || !regular_file(part) || !files::rename_durably(part, out)) {
        fs::remove(part, ec);
        return std::nullopt;
    }
    return send;
}

bool was_handed_off(const fs::path& record, std::string_view sha256) {
    auto list = read_record(record);
    if (!list) return false;
    for (const auto& s : *list)
        if (s == sha256) return true;
    return false;
}

void mark_handed_off(const fs::path& record, const std::string& sha256) {
    std::vector<std::string> list = read_record(record).value_or(std::vector<std::string>{});
    list.push_back(sha256);
    if (list.size() > kHandOffKept) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kHandOffKept));
    write_record(record, list);
}

void forget_hand_off(const fs::path& record, std::string_view sha256) {
    auto list = read_record(record);
    if (!list) return;
    std::erase(*list, sha256);
    write_record(record, *list);
}

BrainHook::BrainHook(ChannelLookup channel, BrainHookOptions options)
    : channel_(std::move(channel)), options_(std::move(options)) {}

fs::path BrainHook::record() const {
    return (options_.state_dir.empty() ? state_dir() : options_.state_dir) / std::string(kHandOffRecord);
}

fs::path BrainHook::ffmpeg() const { return options_.ffmpeg.empty() ? find_ffmpeg(runtime_dir()) : options_.ffmpeg; }

PeerTranscription BrainHook::transcribe(const fs::path& audio) {
    std::shared_ptr<link::LinkChannel> channel = channel_ ? channel_() : nullptr;
    if (!channel) return PeerTranscription::no_peer();
    // The offer carries the path as text: a name that is no UTF-8 cannot travel, so the cloud takes the track.
    if (!text::is_valid_utf8(audio.native())) return PeerTranscription::unsupported();

    fs::path send = encode_for_hand_off(audio, ffmpeg(), options_.encode_limit).value_or(audio);
    auto artifact = link::hash_file(send);
    if (!artifact) return PeerTranscription::queued();
    artifact->name = fmt::format("{}-{}", artifact->sha256.substr(0, 8), send.filename().string());

    const fs::path rec = record();
    if (!was_handed_off(rec, artifact->sha256)) {
        auto item = link::artifact_offer_item(*artifact, send);
        if (!item) return PeerTranscription::queued();
        auto pushed = block_on(channel->enqueue(std::move(*item)));
        if (!pushed) return PeerTranscription::queued();
        mark_handed_off(rec, artifact->sha256);
    }

    nlohmann::json payload = nlohmann::json::object();
    payload["sha256"] = artifact->sha256;
    payload["name"] = artifact->name;
    auto deadline = Clock::now() + options_.transcribe_wait;
    auto receiver = block_on(channel->request("transcribe", std::move(payload)));
    if (!receiver) return PeerTranscription::queued();
    auto answer = answer_by(std::move(*receiver), deadline);
    if (!answer) return PeerTranscription::queued();
    auto value = link::parse_brain_value(*answer);
    if (!value) return PeerTranscription::queued();

    if (auto e = error_text(*value)) {
        log::warn("linkrt", fmt::format("мак не расшифровал: {}", *e));
        if (e->find("файла нет") != std::string::npos) forget_hand_off(rec, artifact->sha256);
        if (e->find("нет whisper") != std::string::npos) return PeerTranscription::unsupported();
        return PeerTranscription::queued();
    }
    auto transcript = processing::Transcript::decode(*value);
    if (!transcript) return PeerTranscription::failed(transcript.error().message());
    return PeerTranscription::done(std::move(transcript->segments));
}

RememberOutcome BrainHook::remember(const processing::MeetingSummary& meeting) {
    json::Json value = meeting.to_json_value();
    // The queue writes the payload as text; a summary that cannot become JSON text cannot be handed over.
    if (!json::to_compact(value)) return RememberOutcome::unreachable();
    std::shared_ptr<link::LinkChannel> channel = channel_ ? channel_() : nullptr;
    if (!channel) return RememberOutcome::no_peer();
    // A finished meeting is never queued for later: only while the brain is on line.
    if (channel->status().kind != link::LinkStatus::Kind::Online) return RememberOutcome::unreachable();

    auto deadline = Clock::now() + options_.remember_wait;
    auto receiver = block_on(channel->request("meeting.remember", nlohmann::json(value)));
    if (!receiver) return RememberOutcome::unreachable();
    auto answer = answer_by(std::move(*receiver), deadline);
    if (!answer) return RememberOutcome::unreachable();
    auto parsed = link::parse_brain_value(*answer);
    if (!parsed) return RememberOutcome::unreachable();
    if (auto e = error_text(*parsed)) return RememberOutcome::refused(std::move(*e));
    return RememberOutcome::delivered();
}

}  // namespace kv::linkrt
