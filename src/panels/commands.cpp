#include "panels/commands.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <stop_token>
#include <thread>

#include "base/local_time.h"
#include "base/text.h"
#include "base/threads.h"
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

// One build under way, from its start to its save. A cancel of its name, or the application's quit, raises its
// stop: that ends its source's fetch and its wait for the brain, kills what its ask started (the runtime's child
// dies with the stop of the thread it runs under), and keeps it from saving. Once it begins to save, no cancel
// reaches it, so a cancel that answered true always means that nothing was saved.
class BuildRun {
public:
    explicit BuildRun(std::string name);
    ~BuildRun();
    BuildRun(const BuildRun&) = delete;
    BuildRun& operator=(const BuildRun&) = delete;

    const StopFlag& stop() const { return stop_; }
    bool stopped() const { return stop_->load(); }
    // False when the build was stopped; else no cancel reaches it from here on.
    bool begin_save();

private:
    friend bool kv::panels::cancel_build(std::string_view);
    friend void kv::panels::stop_all_builds();
    std::string name_;
    StopFlag stop_ = make_stop_flag();
    bool saving_ = false;  // guarded by runs_mutex()
    // The stop of the work that runs the build (a scope of the caller's), passed on to the build's own.
    std::optional<std::stop_callback<std::function<void()>>> outer_;
};

std::mutex& runs_mutex() {
    static std::mutex m;
    return m;
}
std::vector<BuildRun*>& runs() {
    static std::vector<BuildRun*> list;
    return list;
}

BuildRun::BuildRun(std::string name) : name_(std::move(name)) {
    {
        std::lock_guard l(runs_mutex());
        runs().push_back(this);
    }
    if (const StopFlag& outer = current_stop())
        outer_.emplace(outer->token(), std::function<void()>([stop = stop_] { stop->store(true); }));
}

BuildRun::~BuildRun() {
    outer_.reset();
    std::lock_guard l(runs_mutex());
    std::erase(runs(), this);
}

bool BuildRun::begin_save() {
    std::lock_guard l(runs_mutex());
    if (stop_->load()) return false;
    saving_ = true;
    return true;
}

std::unexpected<std::string> cancelled() { return std::unexpected(std::string(kBuildCancelled)); }

// One ask under way: its answer once it comes. The build's stop wakes the wait through its token.
struct PendingAsk {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::optional<std::expected<std::string, std::string>> answer;
};

std::expected<std::string, std::string> ask_brain_unbounded(const PanelBrain& brain, const std::string& question) {
    if (brain.link)
        if (std::optional<std::string> answer = brain.link->ask_agent(question, brain.link_limit)) return *answer;
    if (stop_requested()) return cancelled();  // no local ask after a cancel that came during the link's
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

// The brain's answer for this build, within its limit; kBuildCancelled once the build is stopped.
std::expected<std::string, std::string> ask_for(BuildRun& run, const PanelBrain& brain, const std::string& question) {
    if (run.stopped()) return cancelled();
    auto pending = std::make_shared<PendingAsk>();
    // The ask holds its own copy of everything it uses: a wait given up on leaves it to end by itself, under the
    // build's stop, which ends the link's wait and kills the runtime's child at once.
    auto ask = [brain, question, pending, stop = run.stop()] {
        StopScope scope(stop);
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
    std::unique_lock l(pending->mutex);
    pending->changed.wait_for(l, run.stop()->token(), brain.build_limit, [&] { return pending->answer.has_value(); });
    if (run.stopped()) return cancelled();
    if (pending->answer) return std::move(*pending->answer);
    return std::unexpected(build_too_long(brain.build_limit));
}

// The source's answer for this build; its transfer ends soon after the build is stopped.
std::expected<Answer, std::string> fetch_for(const BuildRun& run, const Panel& panel, const FetchOptions& fetch) {
    if (run.stopped()) return cancelled();
    std::expected<Answer, PanelError> answer;
    {
        StopScope scope(run.stop());
        answer = fetch_source(panel, fetch);
    }
    if (run.stopped()) return cancelled();
    if (!answer) return std::unexpected(answer.error().message());
    return std::move(*answer);
}

// What a build that got no source answer says: the cancel that ended it, else the source's failure.
std::string source_failure(const BuildRun& run, const std::string& why) {
    if (run.stopped()) return std::string(kBuildCancelled);
    return fmt::format("источник не ответил: {}", why);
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
    BuildRun run(brain.build);
    return ask_for(run, brain, question);
}

bool cancel_build(std::string_view build) {
    if (build.empty()) return false;
    bool any = false;
    std::lock_guard l(runs_mutex());
    for (BuildRun* run : runs()) {
        if (run->name_ != build || run->saving_) continue;
        run->stop_->store(true);
        any = true;
    }
    return any;
}

void stop_all_builds() {
    std::lock_guard l(runs_mutex());
    for (BuildRun* run : runs()) run->stop_->store(true);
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
    BuildRun run(brain.build);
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

    auto answer = fetch_for(run, panel, brain.fetch);
    if (!answer) return std::unexpected(source_failure(run, answer.error()));
    auto reply = ask_for(run, brain, rule_prompt(panel.prompt, *answer));
    if (!reply) return std::unexpected(reply.error());
    std::optional<Spec> spec = parse_rule(*reply);
    if (!spec) return std::unexpected(fmt::format("мозг не составил правило. Ответ: {}", answer_excerpt(*reply)));
    panel.spec = std::move(*spec);
    {
        auto lock = lock_panels();
        if (!run.begin_save()) return cancelled();
        std::vector<Panel> saved = load_panels();
        saved.push_back(std::move(panel));
        KV_TRY_VOID(save(saved));
        stored_key.name.reset();
    }
    return views(brain);
}

ViewsResult panel_from_prompt(const PanelBrain& brain, const std::string& prompt) {
    BuildRun run(brain.build);
    const std::vector<PanelSource> sources = panel_sources(load_panels());
    if (sources.empty())
        return std::unexpected(
            std::string("источников ещё нет: добавьте первую панель с адресом и ключом, дальше хватит фразы"));
    // The sources share one sample's room in the question, whatever their number: none is asked once it is full.
    SourcesRoom room(sources.size());
    std::vector<NumberedSample> samples;
    for (std::size_t i = 0; i < sources.size() && room.open(); ++i)
        if (auto answer = fetch_for(run, Panel::from_source(sources[i]), brain.fetch))
            if (auto sample = room.take(i, *answer)) samples.emplace_back(i, std::move(*sample));
    if (run.stopped()) return cancelled();
    if (samples.empty()) return std::unexpected(std::string("ни один источник не ответил"));

    auto reply = ask_for(run, brain, sources_prompt(prompt, samples));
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
        if (!run.begin_save()) return cancelled();
        std::vector<Panel> saved = load_panels();
        panel.id = free_id(saved, now_secs(brain));
        saved.push_back(std::move(panel));
        KV_TRY_VOID(save(saved));
    }
    return views(brain);
}

ViewsResult panel_rebuild(const PanelBrain& brain, const std::string& id) {
    BuildRun run(brain.build);
    const std::vector<Panel> before = load_panels();
    auto it = std::find_if(before.begin(), before.end(), [&](const Panel& p) { return p.id == id; });
    if (it == before.end()) return std::unexpected(std::string("панель не найдена"));
    auto answer = fetch_for(run, *it, brain.fetch);
    if (!answer) return std::unexpected(source_failure(run, answer.error()));
    auto reply = ask_for(run, brain, rule_prompt(it->prompt, *answer));
    if (!reply) return std::unexpected(reply.error());
    std::optional<Spec> spec = parse_rule(*reply);
    if (!spec) return std::unexpected(std::string("мозг не составил правило"));
    {
        // Applied to the list as it is now, so a panel removed meanwhile is not brought back.
        auto lock = lock_panels();
        if (!run.begin_save()) return cancelled();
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
