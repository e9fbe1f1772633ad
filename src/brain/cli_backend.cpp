#include "brain/cli_backend.h"

#include <cerrno>
#include <expected>

#include "base/error.h"
#include "base/library_text.h"
#include "base/process.h"
#include "base/text.h"
#include "brain/answer.h"
#include "brain/runtime.h"
#include "settings/paths.h"
#include "supervisor/tool_paths.h"

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// The runtime's tool takes the question only inside one argument, and the kernel starts no program with an
// argument longer than 32 pages (its terminating NUL included).
constexpr std::size_t kArgumentLimit = 32 * 4096;

BrainError too_long(std::size_t bytes) {
    return BrainError::unreachable(fmt::format(
        "вопрос слишком длинный для рантайма агента: его командная строка берёт до {} КБ, а вопрос занимает {} КБ — "
        "сократите вопрос",
        kArgumentLimit >> 10, (bytes + 1023) >> 10));
}

}  // namespace

std::string cli_not_installed(const std::filesystem::path& manifests) {
    return fmt::format(
        "рантайм агента {} не установлен. Это отдельная программа, в которой агент думает и пользуется "
        "инструментами; её манифест приходит вместе с ней — положите его в папку манифестов {} и перезапустите "
        "Korvane. Пока его нет, работают запись встреч, расшифровка и саммари по ключам провайдеров, файлы и "
        "страницы дашбордов",
        kRuntimeName, text::from_utf8_lossy(manifests.string()));
}

CliBackend::CliBackend(std::uint16_t port)
    : base_url_(fmt::format("http://127.0.0.1:{}", port)),
      profile_(kRuntimeProfile),
      health_(std::make_unique<LoopbackHealth>(port, kCliHealthTimeout)) {}

CliBackend& CliBackend::with_tools(const std::filesystem::path& runtime) {
    if (auto node = node_exe_path(runtime)) node_program_ = *node;
    runtime_script_ = runtime / kRuntimeScript;
    return *this;
}

CliBackend& CliBackend::with_ask_limit(std::chrono::milliseconds limit) {
    ask_limit_ = limit;
    return *this;
}

bool CliBackend::health() { return health_->check(); }

BrainResult CliBackend::ask(std::string_view session, std::string_view message, const Tier& tier) {
    auto start = Clock::now();
    // Without the runtime's script node would only answer with its own English stack trace and a path.
    std::error_code ec;
    if (!std::filesystem::is_regular_file(runtime_script_, ec))
        return std::unexpected(BrainError::unreachable(cli_not_installed(manifests_dir())));
    RuntimeJson params = agent_params(tier.name, session, message, cli_request_id());

    // The runtime's tool takes its token only on the command line, so it shows in /proc/<pid>/cmdline while the
    // child runs; the arguments are never logged or put into an error text.
    process::Command cmd(node_program_.string());
    cmd.arg(runtime_script_.string()).arg("--profile").arg(profile_).arg("gateway").arg("call").arg("agent");
    if (auto token = gateway_token_from_config(profile_)) cmd.arg("--token").arg(*token);
    std::string params_text = runtime_compact(params);
    if (params_text.size() >= kArgumentLimit) return std::unexpected(too_long(params_text.size()));
    cmd.arg("--params").arg(std::move(params_text)).arg("--expect-final").arg("--timeout");
    cmd.arg(std::to_string(kCliToolTimeout.count())).arg("--json");

    auto ran = process::run(std::move(cmd), ask_limit_);
    if (!ran) {
        const auto& e = ran.error();
        // The runtime's tool is killed with the work it served: the ask was cut off, not refused.
        if (e.kind == process::ProcessError::Stopped) return std::unexpected(BrainError::stopped());
        if (e.kind == process::ProcessError::TimedOut)
            return std::unexpected(BrainError::timeout(static_cast<std::uint64_t>((ask_limit_.count() + 999) / 1000)));
        // The whole command line with the environment passed what the kernel takes.
        if (e.os_code == E2BIG) return std::unexpected(too_long(message.size()));
        std::string why = !e.detail.empty() ? russian_library_text(e.detail) : russian_os_error(e.os_code ? e.os_code : ENOENT);
        return std::unexpected(BrainError::unreachable(fmt::format("не запустить рантайм: {}", why)));
    }
    std::string out = text::from_utf8_lossy(ran->out);
    if (!text::is_blank(out)) return reply_from_answer(out, ms_since(start));
    return std::unexpected(BrainError::failed(pick_error_line(text::from_utf8_lossy(ran->err))));
}

BrainResult CliBackend::ask_streaming(std::string_view session, std::string_view message, const Tier& tier,
                                      const DeltaSink&) {
    return ask(session, message, tier);
}

std::string CliBackend::name() { return std::string(kRuntimeName); }

std::string pick_error_line(std::string_view stderr_text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= stderr_text.size()) {
        std::size_t end = stderr_text.find('\n', pos);
        if (end == std::string_view::npos) end = stderr_text.size();
        std::string_view line = stderr_text.substr(pos, end - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string t = text::trim(line);
        if (!t.empty() && !t.starts_with("Node.js v")) lines.push_back(std::move(t));
        pos = end + 1;
    }
    for (const auto& line : lines) {
        std::string lower = text::to_lower(line);
        for (std::string_view word : {"error", "cannot", "unauthorized"})
            if (lower.find(word) != std::string::npos) return line;
    }
    if (!lines.empty()) return lines.front();
    return "рантайм ничего не ответил";
}

}  // namespace kv
