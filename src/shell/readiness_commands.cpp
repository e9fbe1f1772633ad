#include "shell/readiness_commands.h"

#include <filesystem>
#include <system_error>

#include "base/text.h"
#include "brain/runtime.h"
#include "processing/whisper.h"
#include "settings/paths.h"
#include "settings/secrets.h"
#include "shell/services.h"
#include "shell/startup.h"

namespace kv {

namespace {

std::string shown_path(const std::filesystem::path& p) { return text::from_utf8_lossy(p.string()); }

const char* engine_of(bool whisper, bool paired, bool key) { return whisper ? "local" : paired ? "mac" : key ? "cloud" : "none"; }

// Runs on the blocking pool: the key is read from the credential store, which may be slow to answer.
cmd::Result mode_needs(cmd::Context& ctx, const cmd::Args&) {
    const std::filesystem::path runtime = runtime_dir();
    auto whisper = processing::locate_whisper(runtime);
    const bool paired = ctx.runtime->is_paired();
    const bool key = secret_present("OPENAI_API_KEY");
    const bool agent = runtime_present(runtime, gateway_port());
    const char* engine = engine_of(whisper.has_value(), paired, key);
    json::Json w = json::Json::object();
    w["found"] = whisper.has_value();
    w["model"] = whisper ? json::Json(text::from_utf8_lossy(whisper->model.filename().string())) : json::Json(nullptr);
    w["folder"] = shown_path(runtime / "whisper");
    json::Json out = json::Json::object();
    out["engine"] = engine;
    out["whisper"] = std::move(w);
    out["mac_paired"] = paired;
    out["openai_key"] = key;
    out["agent_runtime"] = agent;
    out["runtime"] = shown_path(runtime);
    return out;
}

}  // namespace

const char* transcription_engine(LinkRuntime& runtime) {
    return engine_of(processing::locate_whisper(runtime_dir()).has_value(), runtime.is_paired(),
                     secret_present("OPENAI_API_KEY"));
}

cmd::Table readiness_commands() { return {{"mode_needs", cmd::Runs::task, mode_needs}}; }

}  // namespace kv
