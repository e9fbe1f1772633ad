#include "brain/runtime.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/json.h"
#include "base/library_text.h"
#include "base/text.h"
#include "brain/json_path.h"
#include "brain/loopback_health.h"
#include "settings/state.h"

namespace kv {

bool runtime_present(const fs::path& runtime, std::uint16_t gateway_port) {
    std::error_code ec;
    if (fs::is_regular_file(runtime / kRuntimeScript, ec)) return true;
    // Loopback: a refused connection is known at once, a gateway that hangs is given a short while.
    return LoopbackHealth(gateway_port, std::chrono::milliseconds(1500)).check();
}

fs::path runtime_state_dir(std::string_view profile) { return home_dir() / fmt::format(".openquobb-{}", profile); }

IoResult<std::string> read_runtime_file(const fs::path& file) { return files::read(file, kRuntimeFileLimit); }

std::string runtime_file_fault(const IoError& error) {
    if (error.code == EFBIG) return fmt::format("файл больше {} МиБ", kRuntimeFileLimit >> 20);
    if (error.code == EINVAL) return "это не обычный файл";
    return russian_library_text(error.message());
}

std::optional<std::string> gateway_token_from_config(std::string_view profile) {
    auto bytes = read_runtime_file(runtime_state_dir(profile) / "openquobb.json");
    if (!bytes) return std::nullopt;
    auto v = json::parse(*bytes);
    if (!v) return std::nullopt;
    const json::Value* token = member_path(*v, {"gateway", "auth", "token"});
    if (!token || !token->is_string() || text::is_blank(token->string)) return std::nullopt;
    return token->string;
}

RuntimeJson agent_params(std::string_view tier_name, std::string_view session, std::string_view message,
                         std::string_view request_id) {
    RuntimeJson p = RuntimeJson::object();
    p["agentId"] = std::string(tier_name);
    p["idempotencyKey"] = std::string(request_id);
    p["message"] = std::string(message);
    p["sessionKey"] = fmt::format("agent:{}:{}", tier_name, session);
    return p;
}

std::string runtime_compact(const RuntimeJson& j) {
    return j.dump(-1, ' ', false, RuntimeJson::error_handler_t::replace);
}

std::uint64_t next_request_millis() {
    static std::atomic<std::uint64_t> last{0};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    std::uint64_t now = ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
    std::uint64_t prev = last.load();
    std::uint64_t next;
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return next;
}

std::string gateway_request_id() { return fmt::format("korvane-{}", next_request_millis()); }

std::string cli_request_id() {
    return fmt::format("korvane-{}-{}", next_request_millis(), static_cast<long>(::getpid()));
}

}  // namespace kv
