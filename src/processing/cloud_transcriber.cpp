#include "processing/cloud_transcriber.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "base/ffmpeg_locate.h"
#include "brain/spend_journal.h"
#include "processing/transcribe_inputs.h"
#include "processing/transcript.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/models.h"
#include "settings/secrets.h"
#include "settings/service_url.h"
#include "base/library_text.h"

namespace kv::processing {

namespace fs = std::filesystem;

namespace {

TranscribeError service(std::string text) { return {TranscribeError::Kind::Service, std::move(text)}; }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// One 600 s piece of a file too large for one request, cut by the ffmpeg of meeting processing.
std::expected<void, TranscribeError> cut_cloud_chunk(const fs::path& file, const fs::path& chunk, double start) {
    std::string program = find_ffmpeg().string();
    process::Command c(text::is_valid_utf8(program) ? program : "ffmpeg");
    c.no_window = true;
    c.arg("-v").arg("error").arg("-y").arg("-ss").arg(shortest_number(start)).arg("-t").arg("600");
    c.arg("-i").arg(file.string()).arg("-vn").arg("-ac").arg("1").arg("-ar").arg("16000").arg("-b:a").arg("64k");
    c.arg(chunk.string());
    auto ran = run_to_end(std::move(c));
    if (!ran) return std::unexpected(service(ran.error().detail.empty() ? ran.error().message() : ran.error().detail));
    if (!ran->status.success())
        return std::unexpected(service(
            fmt::format("не нарезать запись: {}", last_stderr_line(ran->err).value_or("причина неизвестна"))));
    return {};
}

constexpr std::string_view kRole = "встреча.облако";

}  // namespace

CloudMinutePrice cloud_minute_price(std::string_view model) {
    if (auto own = role_price(kRole, model)) return {*own, std::string(model)};
    const std::string fallback = role_info(kRole).value_or(std::string());
    return {role_price(kRole, fallback).value_or(0.0), fallback};
}

CloudTranscriber::CloudTranscriber(std::string api_key, std::string model_id, std::chrono::milliseconds limit)
    : key(std::move(api_key)), model(std::move(model_id)), timeout(limit) {}

std::expected<std::unique_ptr<CloudTranscriber>, TranscribeError> CloudTranscriber::create() {
    constexpr std::string_view kSecret = "OPENAI_API_KEY";
    auto stored = secret_get(std::string(kSecret));
    if (!stored || text::is_blank(*stored))
        return std::unexpected(TranscribeError{TranscribeError::Kind::NoKey, std::string(kSecret)});
    return std::make_unique<CloudTranscriber>(*stored, model_for_role(kRole));
}

Pieces CloudTranscriber::transcribe_cloud(const fs::path& file) {
    std::error_code ec;
    auto size = fs::file_size(file, ec);
    if (ec || size <= kCloudWholeFileLimit) return transcribe_cloud_chunk(file);

    fs::path folder = fs::path(file).replace_extension("куски");
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(TranscribeError{TranscribeError::Kind::Io, russian_error_text(ec)});

    std::vector<TimedPiece> pieces;
    for (unsigned n = 0; n < kCloudMaxChunks; ++n) {
        double start = n * 600.0;
        fs::path chunk = folder / fmt::format("{:03}.mp3", n);
        if (auto cut = cut_cloud_chunk(file, chunk, start); !cut) return std::unexpected(cut.error());
        auto chunk_size = fs::file_size(chunk, ec);
        if (ec || chunk_size < 1024) {
            remove_quietly(chunk);  // the audio is used up
            break;
        }
        auto sent = transcribe_cloud_chunk(chunk);
        if (!sent) return std::unexpected(sent.error());
        for (TimedPiece& p : *sent) pieces.push_back({p.start + start, p.end + start, std::move(p.text)});
        remove_quietly(chunk);
    }
    if (fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
    return pieces;
}

Pieces CloudTranscriber::transcribe_cloud_chunk(const fs::path& file) {
    auto bytes = files::read(file);
    if (!bytes) return std::unexpected(TranscribeError{TranscribeError::Kind::Io, bytes.error().message()});
    // The service is paid by the length of the audio sent, which is known here: an answer may carry no duration
    // (a text-only one), and its segments end where the speech ends, not the audio.
    auto seconds = audio_seconds(file);
    if (!seconds) return std::unexpected(seconds.error());
    std::string filename = file.has_filename() ? text::from_utf8_lossy(file.filename().string()) : "audio.mp3";

    // A client of its own: the long uploads go direct, with neither the shared proxy nor its User-Agent.
    HttpClientBuilder builder;
    builder.timeout = timeout;
    auto client = HttpClient::build(std::move(builder));
    if (!client) return std::unexpected(service(client.error().message()));

    HttpRequest request;
    request.method = "POST";
    request.url = openai_base_url() + "/v1/audio/transcriptions";
    request.headers.emplace_back("Authorization", "Bearer " + key);
    request.multipart.push_back(MultipartField{"model", model, std::nullopt, std::nullopt, std::nullopt});
    request.multipart.push_back(MultipartField{"response_format", "verbose_json", std::nullopt, std::nullopt, std::nullopt});
    request.multipart.push_back(MultipartField{"file", std::move(*bytes), std::nullopt, filename, "audio/mpeg"});
    auto answer = client->send(request);
    if (!answer) return std::unexpected(service(answer.error().message()));

    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(service(
            fmt::format("ответ {}: {}", status_text(answer->status), text::collapse_whitespace(answer->body))));
    // Answered is paid, whether or not the answer reads.
    const CloudMinutePrice price = cloud_minute_price(model);
    const std::string note =
        price.priced_by == model
            ? std::string("расшифровка встречи в облаке")
            : fmt::format("расшифровка встречи в облаке; цены модели {} в каталоге нет — по цене {}", model, price.priced_by);
    SpendJournal::record(SpendSource::transcription, "openai", model, *seconds / 60.0 * price.usd, note);
    auto response = Response::from_json(answer->body);
    if (!response) return std::unexpected(service(fmt::format("непонятный ответ: {}", response.error().message())));

    std::vector<TimedPiece> pieces;
    for (const ResponseSegment& s : response->segments) pieces.push_back({s.start, s.end, s.text});
    if (pieces.empty() && !text::is_blank(response->text)) pieces.push_back({0.0, 0.0, response->text});
    return pieces;
}

}  // namespace kv::processing
