#include "settings/secrets.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/library_text.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/credentials.h"
#include "settings/state.h"

namespace kv {

namespace {

using platform::CredentialStore;

constexpr KnownSecret table[] = {
    {"ANTHROPIC_API_KEY", "Anthropic", Provider::anthropic, true},
    {"OPENAI_API_KEY", "OpenAI", Provider::openai, true},
    {"TELEGRAM_BOT_TOKEN", "Telegram-бот", Provider::none, true},
    {"CALENDAR_ICS_URL", "Календарь (секретная ссылка iCal)", Provider::none, true},
    {"GOOGLE_CLIENT_ID", "Google (id приложения)", Provider::none, true},
    {"GOOGLE_CLIENT_SECRET", "Google (секрет приложения)", Provider::none, true},
    {"GOOGLE_REFRESH_TOKEN", "Google (разрешение на календарь)", Provider::none, true},
    {"IMAP_PASSWORD", "Почта (пароль приложения)", Provider::none, true},
    {"GUEST_BOT_TOKEN", "Бот для гостей", Provider::none, true},
    {"FAL_KEY", "fal.ai (видео)", Provider::none, true},
    {"ELEVENLABS_API_KEY", "ElevenLabs (озвучка роликов)", Provider::none, true},
    {"TELEGRAM_API_ID", "Telegram API id (чтение переписок)", Provider::none, false},
    {"TELEGRAM_API_HASH", "Telegram API hash (чтение переписок)", Provider::none, false},
    {"THREADS_ACCESS_TOKEN", "Threads (чтение и посты)", Provider::none, false},
    {"POSTIZ_API_KEY", "Postiz (автопостинг)", Provider::none, false},
    {"HF_TOKEN", "HuggingFace (модели)", Provider::none, false},
};

// Once set, never cleared while the process runs (tests excepted).
std::atomic<bool> file_only{false};
std::atomic<std::int64_t> wait_ms{3000};

// Every read and rewrite of secrets.env in this process, so that two writers never lose each other's entries
// and a reader never sees a file half rewritten.
std::mutex env_file_mutex;

// ---------------------------------------------------------------------------------------------------------
// Store calls on their own short-lived thread, so a store that hangs never holds the caller longer than the wait.

enum class Outcome { answered, no_answer, not_started };

template <class T>
struct StoreCall {
    Outcome outcome = Outcome::not_started;
    T answer{};
};

template <class T>
struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> answer;
    bool ended = false;
};

template <class T, class Call>
StoreCall<T> on_store_thread(Call call) {
    auto channel = std::make_shared<Channel<T>>();
    std::shared_ptr<CredentialStore> store = platform::credential_store();
    try {
        // Not joined: a thread that answers after the wait has ended drops its answer with the channel.
        std::thread([channel, store, call]() {
            pthread_setname_np(pthread_self(), "secrets-store");
            std::optional<T> answer;
            try {
                answer = call(*store);
            } catch (...) {
                // The thread ends without an answer; the caller treats that like a store that does not answer.
            }
            {
                std::lock_guard lock(channel->mutex);
                channel->answer = std::move(answer);
                channel->ended = true;
            }
            channel->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {Outcome::not_started, {}};
    }
    std::unique_lock lock(channel->mutex);
    channel->cv.wait_for(lock, secret_store_wait(), [&] { return channel->ended; });
    if (!channel->answer) return {Outcome::no_answer, {}};
    return {Outcome::answered, std::move(*channel->answer)};
}

// The store stopped answering: from now on only the file is used. Only the call that flips the latch says so.
void latch_file_only(std::string_view line) {
    if (!file_only.exchange(true)) log::warn("settings", fmt::format("{}{}", line, secrets_env_path().string()));
}

// ---------------------------------------------------------------------------------------------------------
// secrets.env

// Reads the file as UTF-8 text; nullopt when it does not exist.
IoResult<std::optional<std::map<std::string, std::string>>> load_env(const fs::path& path) {
    auto bytes = files::read(path);
    if (!bytes) {
        if (bytes.error().code == ENOENT) return std::optional<std::map<std::string, std::string>>{};
        return std::unexpected(bytes.error());
    }
    if (!text::is_valid_utf8(*bytes))
        return std::unexpected(IoError::custom(fmt::format(
            "файл {} не в кодировке UTF-8 — он не перезаписан, чтобы не потерять ключи в нём", path.string())));
    return std::optional(read_env_file(*bytes));
}

IoResult<void> save_env(const fs::path& path, const std::map<std::string, std::string>& entries) {
    // The file holds keys in the clear: only its owner may read it, also when an older one was wider open.
    return files::write_in_place(path, write_env_file(entries), 0600);
}

// Why the file cannot hold this entry without changing it or its neighbours, or nullopt when it can.
std::optional<IoError> not_storable_in_file(const std::string& name, const std::string& value, const fs::path& path) {
    bool name_ok = text::is_valid_utf8(name) && name.find_first_of("\n=") == std::string::npos &&
                   !name.starts_with('#') && text::trim(name) == name;
    if (!name_ok)
        return IoError::custom(fmt::format(
            "имя ключа нельзя записать в файл {}: в нём не должно быть перевода строки, знака «=», пробелов по краям "
            "и «#» в начале",
            path.string()));
    if (!text::is_valid_utf8(value))
        return IoError::custom(fmt::format(
            "значение ключа {} нельзя записать в файл {}: оно не в кодировке UTF-8", name, path.string()));
    return std::nullopt;
}

// Removes the name from secrets.env; a file without it is left untouched.
IoResult<void> remove_from_env(const std::string& name) {
    fs::path path = secrets_env_path();
    std::lock_guard lock(env_file_mutex);
    auto entries = KV_TRY(load_env(path));
    if (!entries || entries->erase(name) == 0) return {};
    return save_env(path, *entries);
}

std::string_view trim_all(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// The escaped form the writer uses for values the plain form would change: double quotes around, and a
// backslash before \, " and ', and for line breaks. Only a quoted text holding a backslash is read this
// way, so a hand-written "'x'" still loses its quotes as it always did. nullopt when the text is not such a
// form (an unknown escape, a bare quote inside).
std::optional<std::string> unescape_quoted(std::string_view v) {
    if (v.size() < 2 || v.front() != '"' || v.back() != '"' || v.find('\\') == std::string_view::npos)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        char c = v[i];
        if (c == '"') return std::nullopt;
        if (c != '\\') {
            out += c;
            continue;
        }
        if (i + 2 >= v.size()) return std::nullopt;  // the backslash would escape the closing quote
        switch (v[++i]) {
            case '\\': out += '\\'; break;
            case '"': out += '"'; break;
            case '\'': out += '\''; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// The text after "=" that reads back as exactly this value.
std::string env_value_text(const std::string& value) {
    bool plain = value.find_first_of("\r\n") == std::string::npos && text::trim(value) == value &&
                 (value.empty() || (value.front() != '"' && value.front() != '\'' && value.back() != '"' &&
                                    value.back() != '\''));
    if (plain) return value;
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::span<const KnownSecret> known_secrets() { return table; }

const KnownSecret* known_secret(std::string_view name) {
    for (const KnownSecret& k : table)
        if (k.name == name) return &k;
    return nullptr;
}

fs::path secrets_env_path() { return state_dir() / "secrets.env"; }

std::chrono::milliseconds secret_store_wait() { return std::chrono::milliseconds(wait_ms.load()); }
void set_secret_store_wait(std::chrono::milliseconds wait) { wait_ms.store(wait.count()); }
bool secret_store_file_only() { return file_only.load(); }
void reset_secret_store_file_only() { file_only.store(false); }

std::map<std::string, std::string> read_env_file(std::string_view text) {
    std::map<std::string, std::string> out;
    std::string_view rest = text::skip_boms(text);
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string_view raw = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        std::string line = text::trim(raw);
        if (line.empty() || line.starts_with('#')) continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = text::trim(std::string_view(line).substr(0, eq));
        std::string value = text::trim(std::string_view(line).substr(eq + 1));
        if (auto escaped = unescape_quoted(value)) out[std::move(key)] = std::move(*escaped);
        else out[std::move(key)] = std::string(trim_all(trim_all(value, '"'), '\''));
    }
    return out;
}

std::string write_env_file(const std::map<std::string, std::string>& entries) {
    std::string out;
    for (const auto& [key, value] : entries) {
        out += key;
        out += '=';
        out += env_value_text(value);
        out += '\n';
    }
    return out;
}

namespace {

struct Found {
    std::string value;
    bool from_file = false;
};

// The value and where it was found: the credential store first, else secrets.env. `store_answered` learns
// whether the store gave an answer of its own (an entry or none), which is where a save would go now.
std::optional<Found> lookup(const std::string& name, bool* store_answered = nullptr) {
    if (store_answered) *store_answered = false;
    if (!file_only.load()) {
        auto r = on_store_thread<platform::CredentialRead>([name](CredentialStore& s) { return s.read(name); });
        if (r.outcome == Outcome::answered) {
            if (store_answered) *store_answered = r.answer.status != platform::CredentialRead::Status::failed;
            if (auto value = platform::credential_text(r.answer)) return Found{std::move(*value), false};
        } else if (r.outcome == Outcome::no_answer) {
            latch_file_only("системное хранилище ключей не отвечает — дальше читаю только файл ");
        }
    }
    std::lock_guard lock(env_file_mutex);
    auto entries = load_env(secrets_env_path());
    if (!entries || !*entries) return std::nullopt;
    auto it = (*entries)->find(name);
    if (it == (*entries)->end()) return std::nullopt;
    return Found{it->second, true};
}

}  // namespace

std::optional<std::string> secret_get(const std::string& name) {
    auto found = lookup(name);
    if (!found) return std::nullopt;
    return std::move(found->value);
}

IoResult<void> secret_set(const std::string& name, const std::string& value) {
    // A value too long for the store is not offered to it and goes to the file.
    if (!file_only.load() && platform::fits_credential_store(value)) {
        auto r = on_store_thread<bool>([name, value](CredentialStore& s) { return s.write(name, value); });
        if (r.outcome == Outcome::answered && r.answer) {
            // An older copy in the file would outlive the stored value in the clear and come back whenever the
            // store cannot be reached; the store holds the value now, so the copy goes.
            (void)remove_from_env(name);
            return {};
        }
        if (r.outcome == Outcome::no_answer)
            latch_file_only("системное хранилище ключей не отвечает — пишу в файл ");
    }
    fs::path path = secrets_env_path();
    if (auto refused = not_storable_in_file(name, value, path)) return std::unexpected(*refused);
    std::lock_guard lock(env_file_mutex);
    KV_TRY_VOID(create_parent_dirs(path));
    auto entries = KV_TRY(load_env(path));
    std::map<std::string, std::string> updated = entries ? std::move(*entries) : std::map<std::string, std::string>{};
    updated[name] = value;
    return save_env(path, updated);
}

IoResult<void> secret_delete(const std::string& name) {
    // The outcome does not matter, but a store that hangs must not hold the caller either.
    (void)on_store_thread<bool>([name](CredentialStore& s) { return s.remove(name); });
    return remove_from_env(name);
}

bool secret_present(const std::string& name) {
    auto value = secret_get(name);
    return value && !text::is_blank(*value);
}

json::Json SecretStatus::to_json() const {
    json::Json j = json::Json::object();
    j["name"] = name;
    j["label"] = label;
    j["present"] = present;
    j["verifiable"] = verifiable;
    j["working"] = working;
    j["in_file"] = in_file;
    j["file"] = file;
    return j;
}

std::vector<SecretStatus> secrets_status_list() {
    std::vector<SecretStatus> out;
    const std::string file = secrets_env_path().string();
    for (const KnownSecret& k : table) {
        bool store_answered = false;
        auto found = lookup(std::string(k.name), &store_answered);
        bool present = found && !text::is_blank(found->value);
        // A key that is there says where it was found; one that is not, where a save would put it now: the file
        // when the store gave no answer of its own (none on the session bus, or it failed). Read after the
        // lookup, which may be the call that finds the store gone.
        bool in_file = file_only.load() || (present ? found->from_file : !store_answered);
        out.push_back({std::string(k.name), std::string(k.label), present, k.provider != Provider::none, k.used, in_file,
                       file});
    }
    return out;
}

json::Json secrets_status_json() {
    json::Json j = json::Json::array();
    for (const SecretStatus& s : secrets_status_list()) j.push_back(s.to_json());
    return j;
}

json::Json ImportResult::to_json() const {
    json::Json j = json::Json::object();
    j["imported"] = imported;
    j["skipped"] = skipped;
    return j;
}

namespace {

// The file's text read (or why not), kept apart from the stores that follow, so each failure can say what it is.
IoResult<std::string> read_env_text(const fs::path& path) {
    auto bytes = KV_TRY(files::read(path));
    if (!text::is_valid_utf8(bytes)) return std::unexpected(IoError::custom("stream did not contain valid UTF-8"));
    return bytes;
}

IoResult<ImportResult> import_env_text(std::string_view bytes) {
    ImportResult result;
    for (const auto& [key, value] : read_env_file(bytes)) {
        if (!text::is_blank(value) && known_secret(key)) {
            KV_TRY_VOID(secret_set(key, value));
            result.imported.push_back(key);
        } else {
            result.skipped.push_back(key);
        }
    }
    return result;
}

}  // namespace

IoResult<ImportResult> import_env_file(const fs::path& path) { return import_env_text(KV_TRY(read_env_text(path))); }

std::expected<json::Json, std::string> import_env_json(const std::string& path) {
    // A path typed as in a terminal: a leading "~/" is the home folder.
    fs::path file = path == "~" ? home_dir() : path.starts_with("~/") ? home_dir() / path.substr(2) : fs::path(path);
    // The file the user named beside the button: the system's text of the common cases reads Russian there.
    auto bytes = read_env_text(file);
    if (!bytes) return std::unexpected(russian_library_text(bytes.error().message()));
    auto r = import_env_text(*bytes);
    if (!r) return std::unexpected(r.error().message());
    return r->to_json();
}

}  // namespace kv
