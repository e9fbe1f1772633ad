#include "fal/gate.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "settings/config.h"
#include "settings/state.h"

namespace kv {

namespace {

thread_local const PaidWork* t_work = nullptr;

std::mutex gate_mutex;
PaidPeople people_source;                // under gate_mutex
std::vector<PaidHoldNotice> notices;     // under gate_mutex, newest last

bool holds(const std::vector<std::string>& ids, std::string_view id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void note_unsure(const PaidWork& work, const std::string& id, const std::string& why) {
    PaidHoldNotice n{work.label, id, why};
    bool fresh = false;
    {
        std::lock_guard l(gate_mutex);
        auto same = std::find_if(notices.begin(), notices.end(), [&](const PaidHoldNotice& o) { return o.work == n.work; });
        fresh = same == notices.end() || *same != n;
        if (same != notices.end()) notices.erase(same);
        notices.push_back(n);
        if (notices.size() > kPaidHoldNotices) notices.erase(notices.begin());
    }
    if (fresh)
        std::cerr << fmt::format("{}: не взята — {}; выберите на экране «Доступы»: «это основная папка» или «это копия»\n",
                                 work.label, why)
                  << std::flush;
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
    const std::vector<Person> people = paid_people();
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

PaidWork current_paid_work() { return t_work ? *t_work : PaidWork{}; }

PaidPeople set_paid_people(PaidPeople source) {
    std::lock_guard l(gate_mutex);
    return std::exchange(people_source, std::move(source));
}

std::vector<Person> paid_people() {
    PaidPeople source;
    {
        std::lock_guard l(gate_mutex);
        source = people_source;
    }
    // Read afresh every time: a right taken a moment ago counts at the next paid step.
    if (source) return source();
    return people_of(Config::load_or_default(config_path()));
}

std::optional<Person> paid_addressee(Skill right) {
    for (Person& p : paid_people())
        if (std::find(p.can.begin(), p.can.end(), right) != p.can.end()) return std::move(p);
    return std::nullopt;
}

std::vector<PaidHoldNotice> paid_gate_notices() {
    std::lock_guard l(gate_mutex);
    return notices;
}

std::expected<void, std::string> settle_paid_owner(std::string_view id, bool original) {
    if (auto settled = settle_state_folder_id(id, original); !settled) return std::unexpected(settled.error().message());
    std::lock_guard l(gate_mutex);
    std::erase_if(notices, [&](const PaidHoldNotice& n) { return n.id == id; });
    return {};
}

std::string paid_unsure_text(const PaidVerdict& v) {
    return fmt::format("не взята, чтобы не заплатить дважды: {}. Выберите на экране «Доступы», основная это папка или "
                       "копия",
                       v.text);
}

}  // namespace kv
