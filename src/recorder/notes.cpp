#include "recorder/notes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "base/library_text.h"
#include "base/text.h"
#include "settings/http_client.h"
#include "settings/http_status.h"
#include "settings/telegram.h"

namespace kv::notes {

namespace {

std::string os_text(int err) { return russian_library_text(IoError::from_errno(err).message()); }

// Whole components, so "/m/meetings-old/x" is not inside "/m/meetings".
bool lies_in(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (const auto& part : folder) {
        if (f == file.end() || *f != part) return false;
        ++f;
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

const std::string kOutside = "файл лежит вне папки записей";

}  // namespace

std::expected<std::string, std::string> read_note(const fs::path& path, const fs::path& meetings_folder) {
    std::error_code ec;
    fs::path file = fs::canonical(path, ec);
    if (ec) return std::unexpected(fmt::format("файл не открылся: {}", os_text(ec.value())));
    fs::path folder = fs::canonical(meetings_folder, ec);
    if (ec) return std::unexpected(fmt::format("папка записей не открылась: {}", os_text(ec.value())));
    if (!lies_in(file, folder)) return std::unexpected(kOutside);

    // Non-blocking, so a pipe placed in the folder cannot hold the command for ever.
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(fmt::format("файл не открылся: {}", os_text(errno)));
    // The path may have been swapped for a link between the check and the open: judge what was opened.
    fs::path opened = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
    if (ec) return std::unexpected(fmt::format("файл не открылся: {}", os_text(ec.value())));
    if (!lies_in(opened, folder)) return std::unexpected(kOutside);

    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("файл не прочитался: {}", os_text(errno)));
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))  // a folder fails on the read below with its own text
        return std::unexpected(std::string("файл не прочитался: это не обычный файл"));

    // No size is asked first: the file may grow meanwhile; one byte past the limit is enough to refuse it.
    std::string bytes;
    char buf[65536];
    while (bytes.size() <= kNoteLimit) {
        std::size_t want = std::min(sizeof buf, kNoteLimit + 1 - bytes.size());
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("файл не прочитался: {}", os_text(errno)));
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (bytes.size() > kNoteLimit) return std::unexpected(std::string("файл слишком велик, чтобы показывать его целиком"));
    if (!text::is_valid_utf8(bytes)) return std::unexpected(std::string("файл не прочитался: это не текст в UTF-8"));
    return bytes;
}

std::vector<std::string> split_pieces(std::string_view text, std::size_t chars) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        std::string_view piece = text::take_chars(text, chars);
        if (piece.empty()) piece = text.substr(0, 1);  // never stall on a byte the counter cannot take
        pieces.emplace_back(piece);
        text.remove_prefix(piece.size());
    }
    return pieces;
}

std::string token_segment(std::string_view token) { return telegram_token_segment(token); }

std::expected<void, std::string> send_to_telegram(std::string_view text, const Telegram& to) {
    auto pieces = split_pieces(text);
    if (pieces.empty()) return {};

    auto unreachable = [&](std::string why) { return fmt::format("телеграм недоступен: {}", why); };

    // A client of its own: no proxy of the settings and no shared User-Agent.
    HttpClientBuilder builder;
    builder.timeout = to.timeout;
    auto client = HttpClient::build(std::move(builder));
    if (!client) return std::unexpected(unreachable(without_token(client.error().message(), to.token)));

    HttpRequest req;
    req.method = "POST";
    req.headers.emplace_back("content-type", "application/json");
    for (const std::string& piece : pieces) {
        json::Json body = json::Json::object();
        body["chat_id"] = to.chat_id;
        body["text"] = piece;
        req.body = body.dump(-1, ' ', false, json::Json::error_handler_t::replace);
        auto resp = telegram_send(*client, to.base_url, to.token, "sendMessage", req);
        if (!resp) return std::unexpected(unreachable(std::move(resp.error())));
        if (resp->status < 200 || resp->status > 299)
            return std::unexpected(
                fmt::format("телеграм ответил {}: {}", status_text(resp->status), text::from_utf8_lossy(resp->body)));
    }
    return {};
}

}  // namespace kv::notes
