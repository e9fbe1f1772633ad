#include "panels/commands.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/local_time.h"
#include "base/text.h"
#include "brain/router.h"
#include "panels/rules.h"
#include "panels/view.h"
#include "settings/secrets.h"

namespace kv::panels {

namespace {

constexpr std::size_t kExcerptChars = 200;

std::int64_t now_secs(const PanelBrain& brain) {
    if (brain.now) return std::max<std::int64_t>(0, brain.now());
    return std::max<std::int64_t>(0, unix_now());
}

// Ids of panels being made and not saved yet; guarded by the panels lock.
std::set<std::string>& reserved_ids() {
    static std::set<std::string> ids;
    return ids;
}

// The first free id from `secs` on; the caller holds the panels lock.
std::string free_id(const std::vector<Panel>& saved, std::int64_t secs) {
    for (std::int64_t s = secs;; ++s) {
        std::string id = fmt::format("panel-{}", s);
        bool taken = reserved_ids().contains(id) ||
                     std::any_of(saved.begin(), saved.end(), [&](const Panel& p) { return p.id == id; });
        if (!taken) return id;
    }
}

std::expected<void, std::string> save(const std::vector<Panel>& panels) {
    auto saved = save_panels(panels);
    if (!saved) return std::unexpected(saved.error().message());
    return {};
}

ViewsResult views(const PanelBrain& brain) { return panels_view(brain.fetch); }

// One ask under way: its answer once it comes, or the cancel that ended the wait first.
struct PendingAsk {
    std::string build;  // set before the ask is listed, never changed after
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::expected<std::string, std::string>> answer;
    bool cancelled = false;
};

std::mutex& pending_mutex() {
    static std::mutex m;
    return m;
}
std::set<std::shared_ptr<PendingAsk>>& pending_asks() {
    static std::set<std::shared_ptr<PendingAsk>> asks;
    return asks;
}

std::expected<std::string, std::string> ask_brain_unbounded(const PanelBrain& brain, const std::string& question) {
    if (brain.link)
        if (std::optional<std::string> answer = brain.link->ask_agent(question, brain.link_limit)) return *answer;
    if (!brain.router) return std::unexpected(BrainError::unreachable("локальный мозг не собран").message());
    try {
        auto answer = brain.router->brain_ask_no_stream(kDefaultSession, BrainTask{question, true, false, true},
                                                        SpendSource::jobs);
        if (!answer) return std::unexpected(answer.error().message());
        return answer->text;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::string build_too_long(std::chrono::milliseconds limit) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    std::string span = secs >= 60 ? fmt::format("{} мин", (secs + 59) / 60) : fmt::format("{} с", std::max<long long>(secs, 1));
    return fmt::format("мозг не ответил за {} — панель не построена; проверьте связь с маком или локального агента "
                       "и постройте её ещё раз",
                       span);
}

std::expected<std::string, std::string> ask_brain(const PanelBrain& brain, const std::string& question) {
    auto pending = std::make_shared<PendingAsk>();
    pending->build = brain.build;
    {
        std::lock_guard l(pending_mutex());
        pending_asks().insert(pending);
    }
    // The ask holds its own copy of everything it uses: it may outlive this wait.
    auto ask = [brain, question, pending] {
        auto answer = ask_brain_unbounded(brain, question);
        std::lock_guard l(pending->mutex);
        pending->answer = std::move(answer);
        pending->changed.notify_all();
    };
    try {
        std::thread(ask).detach();
    } catch (const std::system_error&) {
        ask();  // no thread to be had: the ask runs here, unbounded as before
    }
    std::expected<std::string, std::string> out;
    {
        std::unique_lock l(pending->mutex);
        pending->changed.wait_for(l, brain.build_limit, [&] { return pending->answer || pending->cancelled; });
        if (pending->cancelled)
            out = std::unexpected(std::string(kBuildCancelled));
        else if (pending->answer)
            out = std::move(*pending->answer);
        else
            out = std::unexpected(build_too_long(brain.build_limit));
    }
    std::lock_guard l(pending_mutex());
    pending_asks().erase(pending);
    return out;
}

bool cancel_build(std::string_view build) {
    if (build.empty()) return false;
    bool any = false;
    std::lock_guard l(pending_mutex());
    for (const auto& p : pending_asks()) {
        if (p->build != build) continue;
        std::lock_guard pl(p->mutex);
        p->cancelled = true;
        p->changed.notify_all();
        any = true;
    }
    return any;
}

std::string secret_name_for(std::string_view id) {
    std::string out = "PANEL_";
    for (char c : id) out += c == '-' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return out;
}

std::string answer_excerpt(std::string_view answer) {
    std::string_view line = answer.substr(0, answer.find('\n'));
    if (line.size() < answer.size() && line.ends_with('\r')) line.remove_suffix(1);
    return std::string(text::take_chars(line, kExcerptChars));
}

IdReservation::IdReservation(std::int64_t secs) {
    auto lock = lock_panels();
    id_ = free_id(load_panels(), secs);
    reserved_ids().insert(id_);
}

IdReservation::~IdReservation() {
    auto lock = lock_panels();
    reserved_ids().erase(id_);
}

ViewsResult panel_add(const PanelBrain& brain, const AddRequest& r) {
    IdReservation id(now_secs(brain));
    Panel panel;
    panel.id = id.id();
    panel.name = r.name;
    panel.url = r.url;
    panel.prompt = r.prompt;
    // A key stored for a panel that never gets saved would name no panel: it goes again on every failure below.
    struct KeyOfAFailedAdd {
        std::optional<std::string> name;
        ~KeyOfAFailedAdd() {
            if (name) (void)secret_delete(*name);
        }
    } stored_key;
    if (r.auth_header && r.auth_value && !text::is_blank(*r.auth_value)) {
        std::string name = secret_name_for(panel.id);
        auto stored = secret_set(name, text::trim(*r.auth_value));
        if (!stored) return std::unexpected(stored.error().message());
        stored_key.name = name;
        panel.secret_name = std::move(name);
    }
    if (r.auth_header && !text::is_blank(*r.auth_header)) panel.auth_header = *r.auth_header;

    auto answer = fetch_source(panel, brain.fetch);
    if (!answer) return std::unexpected(fmt::format("источник не ответил: {}", answer.error().message()));
    auto reply = ask_brain(brain, rule_prompt(panel.prompt, *answer));
    if (!reply) return std::unexpected(reply.error());
    std::optional<Spec> spec = parse_rule(*reply);
    if (!spec) return std::unexpected(fmt::format("мозг не составил правило. Ответ: {}", answer_excerpt(*reply)));
    panel.spec = std::move(*spec);
    {
        auto lock = lock_panels();
        std::vector<Panel> saved = load_panels();
        saved.push_back(std::move(panel));
        KV_TRY_VOID(save(saved));
        stored_key.name.reset();
    }
    return views(brain);
}

ViewsResult panel_from_prompt(const PanelBrain& brain, const std::string& prompt) {
    const std::vector<PanelSource> sources = panel_sources(load_panels());
    if (sources.empty())
        return std::unexpected(
            std::string("источников ещё нет: добавьте первую панель с адресом и ключом, дальше хватит фразы"));
    std::vector<NumberedSample> samples;
    for (std::size_t i = 0; i < sources.size(); ++i)
        if (auto answer = fetch_source(Panel::from_source(sources[i]), brain.fetch))
            samples.emplace_back(i, shrink_sample(*answer));
    if (samples.empty()) return std::unexpected(std::string("ни один источник не ответил"));

    auto reply = ask_brain(brain, sources_prompt(prompt, samples));
    if (!reply) return std::unexpected(reply.error());
    std::optional<SourcedRule> rule = parse_sourced_rule(*reply);
    if (!rule)
        return std::unexpected(fmt::format("мозг не нашёл подходящих данных. Ответ: {}", answer_excerpt(*reply)));
    if (rule->source >= sources.size()) return std::unexpected(std::string("мозг назвал источник, которого нет"));

    Panel panel = Panel::from_source(sources[static_cast<std::size_t>(rule->source)]);
    panel.name = rule->spec.title;
    panel.prompt = prompt;
    panel.spec = std::move(rule->spec);
    {
        // The list as it is now: what was saved while the source and the brain were awaited stays.
        auto lock = lock_panels();
        std::vector<Panel> saved = load_panels();
        panel.id = free_id(saved, now_secs(brain));
        saved.push_back(std::move(panel));
        KV_TRY_VOID(save(saved));
    }
    return views(brain);
}

ViewsResult panel_rebuild(const PanelBrain& brain, const std::string& id) {
    const std::vector<Panel> before = load_panels();
    auto it = std::find_if(before.begin(), before.end(), [&](const Panel& p) { return p.id == id; });
    if (it == before.end()) return std::unexpected(std::string("панель не найдена"));
    auto answer = fetch_source(*it, brain.fetch);
    if (!answer) return std::unexpected(fmt::format("источник не ответил: {}", answer.error().message()));
    auto reply = ask_brain(brain, rule_prompt(it->prompt, *answer));
    if (!reply) return std::unexpected(reply.error());
    std::optional<Spec> spec = parse_rule(*reply);
    if (!spec) return std::unexpected(std::string("мозг не составил правило"));
    {
        // Applied to the list as it is now, so a panel removed meanwhile is not brought back.
        auto lock = lock_panels();
        std::vector<Panel> saved = load_panels();
        auto now = std::find_if(saved.begin(), saved.end(), [&](const Panel& p) { return p.id == id; });
        if (now == saved.end()) return std::unexpected(std::string("панель не найдена"));
        now->spec = std::move(*spec);
        KV_TRY_VOID(save(saved));
    }
    return views(brain);
}

ViewsResult panel_remove(const std::string& id, const FetchOptions& fetch) {
    {
        auto lock = lock_panels();
        std::vector<Panel> saved = load_panels();
        auto it = std::find_if(saved.begin(), saved.end(), [&](const Panel& p) { return p.id == id; });
        std::optional<std::string> secret = it != saved.end() ? it->secret_name : std::nullopt;
        std::erase_if(saved, [&](const Panel& p) { return p.id == id; });
        KV_TRY_VOID(save(saved));
        // After the save, so a failed one never leaves a panel without its key; a key left behind names no panel.
        if (secret && std::none_of(saved.begin(), saved.end(), [&](const Panel& p) { return p.secret_name == secret; }))
            (void)secret_delete(*secret);
    }
    return panels_view(fetch);
}

}  // namespace kv::panels
