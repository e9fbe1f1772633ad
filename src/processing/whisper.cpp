#include "processing/whisper.h"

#include <sched.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "processing/track_inputs.h"
#include "settings/config_store.h"
#include "supervisor/tool_paths.h"

namespace kv::processing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "korvane_pipeline::transcribe";
constexpr std::array<std::string_view, 3> kKnownModels = {
    "ggml-large-v3.bin", "ggml-large-v3-q5_0.bin", "ggml-large-v3-turbo-q5_0.bin"};

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::string path_text(const fs::path& p, std::string_view fallback) {
    std::string s = p.string();
    return text::is_valid_utf8(s) ? s : std::string(fallback);
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// A number of the JSON output, integer or not.
std::optional<double> number_of(const json::Value* v) {
    if (!v) return std::nullopt;
    switch (v->kind) {
        case json::Value::Kind::Int: return static_cast<double>(v->int_value);
        case json::Value::Kind::Uint: return static_cast<double>(v->uint_value);
        case json::Value::Kind::Float: return v->float_value;
        default: return std::nullopt;
    }
}

}  // namespace

unsigned whisper_threads(std::optional<unsigned> processors) {
    if (!processors) return 4;
    return *processors > 1 ? *processors - 1 : 1;
}

std::optional<unsigned> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    int count = CPU_COUNT(&set);
    if (count <= 0) return std::nullopt;
    return static_cast<unsigned>(count);
}

WhisperTranscriber::WhisperTranscriber(fs::path cli_path, fs::path model_path, unsigned thread_count)
    : cli(std::move(cli_path)), model(std::move(model_path)), threads(thread_count) {}

std::optional<WhisperFiles> locate_whisper(const fs::path& data_dir) {
    auto cli = whisper_cli_path(data_dir);
    if (!cli) return std::nullopt;
    fs::path model = whisper_model_path(data_dir);
    if (!is_regular(model)) {
        fs::path models = data_dir / "whisper/models";
        auto known = std::find_if(kKnownModels.begin(), kKnownModels.end(),
                                  [&](std::string_view name) { return is_regular(models / name); });
        if (known == kKnownModels.end()) return std::nullopt;
        model = models / *known;
    }
    return WhisperFiles{*cli, model};
}

std::unique_ptr<WhisperTranscriber> WhisperTranscriber::find(const fs::path& data_dir) {
    auto files = locate_whisper(data_dir);
    if (!files) return nullptr;
    log::info(kTarget, fmt::format("расшифровка моделью {}", text::from_utf8_lossy(files->model.filename().string())));
    return std::make_unique<WhisperTranscriber>(files->cli, files->model, whisper_threads(available_processors()));
}

std::optional<fs::path> find_vad_model(const fs::path& model) {
    std::error_code ec;
    fs::directory_iterator it(model.parent_path(), ec);
    if (ec) return std::nullopt;
    std::optional<fs::path> best;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!text::is_valid_utf8(name) || !name.starts_with("ggml-silero-") || !name.ends_with(".bin")) continue;
        if (!best || *best < it->path()) best = it->path();
    }
    return best;
}

std::string detected_language(std::string_view output) {
    constexpr std::string_view kMarker = "detected language:";
    auto at = output.find(kMarker);
    if (at == std::string_view::npos) return "ru";
    auto words = text::split_whitespace(output.substr(at + kMarker.size()));
    if (words.empty()) return "ru";
    std::string word = text::trim(words.front());
    if (word.empty() || word.size() > 5) return "ru";
    return word;
}

Pieces read_whisper_json(std::string_view bytes) {
    auto doc = json::parse(bytes);
    if (!doc) return std::unexpected(TranscribeError{TranscribeError::Kind::Service,
                                                     fmt::format("непонятный ответ: {}", doc.error().message())});
    std::vector<TimedPiece> pieces;
    const json::Value* list = doc->is_object() ? doc->find("transcription") : nullptr;
    if (!list || !list->is_array()) return pieces;
    for (const json::Value& item : list->items) {
        if (!item.is_object()) continue;
        const json::Value* offsets = item.find("offsets");
        const json::Value* text = item.find("text");
        if (!offsets || !offsets->is_object() || !text || !text->is_string()) continue;
        auto from = number_of(offsets->find("from"));
        auto to = number_of(offsets->find("to"));
        if (!from || !to) continue;
        pieces.push_back({*from / 1000.0, *to / 1000.0, text->string});
    }
    return pieces;
}

std::string WhisperTranscriber::meeting_language(const fs::path& wav) {
    {
        std::lock_guard lock(language_mutex_);
        if (language_) return *language_;
    }
    auto config = config_store().view().record;
    std::string configured = text::trim(config ? config->meetings_language : std::string("ru"));
    std::string language;
    if (configured == "auto") {
        process::Command detect(path_text(cli, "whisper-cli"));
        detect.no_window = true;
        detect.arg("-m").arg(model.string()).arg("-f").arg(wav.string());
        detect.arg("-t").arg(std::to_string(threads)).arg("-l").arg("auto").arg("-dl");
        auto ran = run_to_end(std::move(detect));
        language = ran ? detected_language(text::from_utf8_lossy(ran->out) + text::from_utf8_lossy(ran->err)) : "ru";
        log::info(kTarget, fmt::format("язык встречи: {}", language));
    } else {
        language = configured;
        log::info(kTarget, fmt::format("язык встречи назначен: {}", language));
    }
    std::lock_guard lock(language_mutex_);
    language_ = language;
    return language;
}

Pieces WhisperTranscriber::transcribe_local(const fs::path& file) {
    fs::path wav = fs::path(file).replace_extension("whisper.wav");

    process::Command convert = ffmpeg_command();
    convert.arg("-v").arg("error").arg("-y").arg("-i").arg(file.string());
    convert.arg("-ar").arg("16000").arg("-ac").arg("1").arg(wav.string());
    auto converted = run_to_end(std::move(convert));
    if (!converted) return std::unexpected(start_failure(converted.error()));
    if (!converted->status.success())
        return std::unexpected(TranscribeError{TranscribeError::Kind::Ffmpeg,
                                               last_stderr_line(converted->err).value_or("не подготовить файл")});

    std::string language = meeting_language(wav);

    fs::path base = fs::path(wav).replace_extension();
    process::Command whisper(path_text(cli, "whisper-cli"));
    whisper.no_window = true;
    whisper.arg("-m").arg(model.string()).arg("-f").arg(wav.string());
    whisper.arg("-t").arg(std::to_string(threads)).arg("-l").arg(language);
    whisper.arg("-mc").arg("0").arg("-sns").arg("-oj").arg("-of").arg(path_text(base, "out"));
    if (auto vad = find_vad_model(model)) whisper.arg("--vad").arg("-vm").arg(vad->string());
    auto ran = run_to_end(std::move(whisper));
    if (!ran) return std::unexpected(start_failure(ran.error()));
    if (!ran->status.success()) {
        // A run killed half-way may have begun its output.
        remove_quietly(wav);
        remove_quietly(fs::path(wav).replace_extension("json"));
        return std::unexpected(TranscribeError{TranscribeError::Kind::Service,
                                               last_stderr_line(ran->err).value_or("whisper не справился")});
    }

    fs::path output = fs::path(wav).replace_extension("json");
    auto bytes = files::read(output);
    if (!bytes) return std::unexpected(TranscribeError{TranscribeError::Kind::Io, bytes.error().message()});
    remove_quietly(wav);
    remove_quietly(output);
    return read_whisper_json(*bytes);
}

}  // namespace kv::processing
