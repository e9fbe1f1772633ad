#include "fal/gate.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "settings/config.h"
#include "settings/config_store.h"
#include "settings/state.h"

namespace kv {

namespace fs = std::filesystem;

namespace {

thread_local const PaidWork* t_work = nullptr;

std::mutex gate_mutex;

// The people as the settings record holds them now (the file plus the program's own changes; while the file does
// not read, the record last read); none when no record was ever read. Looked up afresh at every paid step, so a
// right taken a moment ago — by hand or on «Доступы» — counts at the next one.
std::optional<std::vector<Person>> people_now() {
    ConfigStore::View v = config_store().view();
    if (!v.record) return std::nullopt;
    return people_of(*v.record);
}

bool holds(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The held-back works are kept in the state folder, so that the access screen lists them after a restart before
// any road asks again: one line a work, "<id>\t<answer>\t<work>\t<why>", the answer empty while the owner has not
// said, "копия" once he said the works are the original's (which he may take back).
fs::path notices_path() { return state_dir() / "идентификатор.задержано"; }

struct KeptNotice {
    PaidHoldNotice notice;
    bool left = false;  // the owner said «это копия»
};

std::string one_field(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// Under gate_mutex, as the rest of the file's readers and writers.
std::vector<KeptNotice> read_notices() {
    std::vector<KeptNotice> out;
    auto held = files::read(notices_path());
    if (!held) return out;
    for (std::string_view rest = *held; !rest.empty();) {
        const auto eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
        std::vector<std::string_view> f;
        for (std::size_t at = 0;;) {
            const auto tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string_view::npos ? std::string_view::npos : tab - at));
            if (tab == std::string_view::npos) break;
            at = tab + 1;
        }
        if (f.size() != 4 || f[0].empty() || f[2].empty() || !text::is_valid_utf8(line)) continue;
        out.push_back({PaidHoldNotice{std::string(f[2]), std::string(f[0]), std::string(f[3])}, f[1] == "копия"});
    }
    return out;
}

void write_notices(const std::vector<KeptNotice>& kept) {
    std::string text;
    for (const KeptNotice& k : kept)
        text += fmt::format("{}\t{}\t{}\t{}\n", one_field(k.notice.id), k.left ? "копия" : "",
                            one_field(k.notice.work), one_field(k.notice.why));
    std::error_code ec;
    if (text.empty()) fs::remove(notices_path(), ec);
    else (void)files::write_atomic(notices_path(), text, 0600);  // at worst the next ask notes it again
}

void note_unsure(const PaidWork& work, const std::string& id, const std::string& why) {
    PaidHoldNotice n{one_field(work.label), id, one_field(why)};
    bool fresh = false;
    {
        std::lock_guard l(gate_mutex);
        std::vector<KeptNotice> kept = read_notices();
        auto same = std::find_if(kept.begin(), kept.end(), [&](const KeptNotice& o) { return o.notice.work == n.work; });
        fresh = same == kept.end() || same->notice != n || same->left;
        if (!fresh) return;
        if (same != kept.end()) kept.erase(same);
        kept.push_back({n, false});
        if (kept.size() > kPaidHoldNotices) kept.erase(kept.begin());
        write_notices(kept);
    }
    log::warn("fal", fmt::format("{}: не взята — {}; выберите на экране «Доступы»: «это основная папка» или «это копия»",
                                 work.label, why));
}

PaidVerdict owner_verdict(const PaidWork& work) {
    if (!work.begun_under) return {};
    auto identity = state_folder_identity();
    if (!identity) {
        PaidVerdict v{PaidVerdict::Kind::unsure,
                      fmt::format("идентификатор папки состояния не прочитать ({})", identity.error().message()),
                      *work.begun_under};
        note_unsure(work, v.id, v.text);
        return v;
    }
    std::string id = *work.begun_under;
    if (id.empty()) {
        // Begun before works named their folder: the folder's first id, which a copy no longer has.
        if (!identity->foreign.empty()) id = identity->foreign.front();
        else if (!identity->doubtful.empty()) id = identity->doubtful.front().id;
        else return {};
    }
    if (id == identity->id || holds(identity->own, id)) return {};
    if (holds(identity->foreign, id))
        return {PaidVerdict::Kind::foreign,
                fmt::format("{} начата в папке состояния, копия которой эта папка: оставлена ей", work.label), id};
    const bool doubted = std::any_of(identity->doubtful.begin(), identity->doubtful.end(),
                                     [&](const DoubtfulId& d) { return d.id == id; });
    if (work.shared && !doubted)
        return {PaidVerdict::Kind::foreign, fmt::format("{} начата другой папкой состояния: оставлена ей", work.label),
                id};
    std::string why = "папка состояния не знает идентификатора, под которым работа начата";
    for (const DoubtfulId& d : identity->doubtful)
        if (d.id == id) why = std::string(id_doubt_text(d.why));
    PaidVerdict v{PaidVerdict::Kind::unsure, why, id};
    note_unsure(work, id, why);
    return v;
}

}  // namespace

PaidVerdict paid_gate(const PaidWork& work) {
    if (PaidVerdict owner = owner_verdict(work); !owner) return owner;
    if (!work.person || !work.right) return {};
    const std::optional<std::vector<Person>> read = people_now();
    if (!read)
        return {PaidVerdict::Kind::unsure,
                "файл настроек korvane.json не читается, а прав гостя эта программа ещё не читала", {}};
    const std::vector<Person>& people = *read;
    const auto person = std::find_if(people.begin(), people.end(), [&](const Person& p) { return p.id == *work.person; });
    if (person == people.end())
        return {PaidVerdict::Kind::no_right, fmt::format("{}: доступ к боту больше не открыт", work.label), {}};
    if (std::find(person->can.begin(), person->can.end(), *work.right) == person->can.end())
        return {PaidVerdict::Kind::no_right,
                fmt::format("{}: право «{}» больше не открыто", work.label, skill_label(*work.right)), {}};
    return {};
}

std::string paid_work_owner() { return state_folder_id().value_or(""); }

PaidWorkScope::PaidWorkScope(PaidWork work) : work_(std::move(work)), previous_(t_work) { t_work = &work_; }
PaidWorkScope::~PaidWorkScope() { t_work = previous_; }

std::optional<PaidWork> current_paid_work() {
    if (!t_work) return std::nullopt;
    return *t_work;
}

std::string unnamed_paid_work_text(std::string_view label) {
    return fmt::format("{}: не сказано, чья это работа, и за неё ничего не заплачено", label);
}

std::vector<Person> paid_people() { return people_now().value_or(std::vector<Person>{}); }

std::optional<std::string> paid_settings_unreadable() { return config_store().unreadable(); }

std::optional<Person> paid_addressee(Skill right) {
    for (Person& p : paid_people())
        if (std::find(p.can.begin(), p.can.end(), right) != p.can.end()) return std::move(p);
    return std::nullopt;
}

namespace {

// The kept notices still standing: an open one while its id is not settled as this folder's or the original's, a
// left one while the id stays the original's.
std::vector<KeptNotice> standing_notices() {
    auto identity = state_folder_identity();
    std::lock_guard l(gate_mutex);
    std::vector<KeptNotice> kept = read_notices();
    if (!identity) return kept;
    const std::size_t before = kept.size();
    std::erase_if(kept, [&](const KeptNotice& k) {
        const std::string& id = k.notice.id;
        if (id == identity->id || holds(identity->own, id)) return true;
        return holds(identity->foreign, id) != k.left;
    });
    if (kept.size() != before) write_notices(kept);
    return kept;
}

std::vector<PaidHoldNotice> notices_of(bool left) {
    std::vector<PaidHoldNotice> out;
    for (KeptNotice& k : standing_notices())
        if (k.left == left) out.push_back(std::move(k.notice));
    return out;
}

}  // namespace

std::vector<PaidHoldNotice> paid_gate_notices() { return notices_of(false); }

std::vector<PaidHoldNotice> paid_left_notices() { return notices_of(true); }

std::expected<void, std::string> settle_paid_owner(std::string_view id, bool original) {
    if (auto settled = settle_state_folder_id(id, original); !settled) return std::unexpected(settled.error().message());
    std::lock_guard l(gate_mutex);
    std::vector<KeptNotice> kept = read_notices();
    // Given back, the works are this folder's and go from the list; left to the original, they stay listed so that
    // the word can be taken back.
    if (original) std::erase_if(kept, [&](const KeptNotice& k) { return k.notice.id == id; });
    for (KeptNotice& k : kept)
        if (k.notice.id == id) k.left = true;
    write_notices(kept);
    return {};
}

std::expected<void, std::string> reopen_paid_owner(std::string_view id) {
    if (auto reopened = reopen_state_folder_id(id); !reopened) return std::unexpected(reopened.error().message());
    std::lock_guard l(gate_mutex);
    std::vector<KeptNotice> kept = read_notices();
    for (KeptNotice& k : kept)
        if (k.notice.id == id) k.left = false;
    write_notices(kept);
    return {};
}

std::string paid_unsure_text(const PaidVerdict& v) {
    if (v.id.empty()) return fmt::format("не взята, пока {}", v.text);  // not a matter of the folder's id
    return fmt::format("не взята, чтобы не заплатить дважды: {}. Выберите на экране «Доступы», основная это папка или "
                       "копия",
                       v.text);
}

}  // namespace kv
