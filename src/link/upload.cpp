#include "link/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "base/text.h"
#include "link/queue.h"

namespace kv::link {

namespace {

int open_read(const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }

}  // namespace

IoResult<Artifact> hash_file(const std::filesystem::path& path) {
    int fd = open_read(path);
    if (fd < 0) return std::unexpected(IoError::last());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    std::vector<std::uint8_t> buf(kChunkSize);
    std::uint64_t size = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            auto err = IoError::last();
            EVP_MD_CTX_free(md);
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        EVP_DigestUpdate(md, buf.data(), static_cast<std::size_t>(n));
        size += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
    std::array<std::uint8_t, 32> digest{};
    unsigned len = 0;
    EVP_DigestFinal_ex(md, digest.data(), &len);
    EVP_MD_CTX_free(md);
    auto last = path.filename().string();
    return Artifact{encode_hex(digest), last.empty() ? std::string("artifact") : text::from_utf8_lossy(last), size};
}

std::expected<Item, std::string> artifact_offer_item(const Artifact& artifact, const std::filesystem::path& path) {
    const std::string& text = path.native();
    // The item file is JSON: a path that is no UTF-8 text could not be carried back.
    if (!text::is_valid_utf8(text)) return std::unexpected("путь файла не записать текстом: " + text::from_utf8_lossy(text));
    nlohmann::json payload = nlohmann::json::object();
    payload["artifact"] = to_payload(artifact);
    payload["path"] = text;
    Item item;
    item.id = artifact.sha256;
    item.kind = std::string(kOfferKind);
    item.item_class = ItemClass::Durable;
    item.payload = std::move(payload);
    return item;
}

std::optional<std::pair<Artifact, std::string>> offer_from_item(const Item& item) {
    const auto& p = item.payload;
    if (!p.is_object()) return std::nullopt;
    auto a = p.find("artifact");
    auto path = p.find("path");
    if (a == p.end() || !a->is_object() || path == p.end() || !path->is_string()) return std::nullopt;
    auto sha = a->find("sha256");
    auto name = a->find("name");
    auto size = a->find("size");
    if (sha == a->end() || !sha->is_string() || name == a->end() || !name->is_string() || size == a->end() ||
        !size->is_number_unsigned())
        return std::nullopt;
    return std::pair{Artifact{sha->get<std::string>(), name->get<std::string>(), size->get<std::uint64_t>()},
                     path->get<std::string>()};
}

Upload& Upload::operator=(Upload&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        offset_ = o.offset_;
        message_ = std::move(o.message_);
    }
    return *this;
}

Upload::~Upload() {
    if (fd_ >= 0) ::close(fd_);
}

IoResult<Upload> open_at_offset(const std::filesystem::path& path, std::uint64_t from) {
    Upload u;
    u.fd_ = open_read(path);
    if (u.fd_ < 0) return std::unexpected(IoError::last());
    struct stat st{};
    if (::fstat(u.fd_, &st) != 0) return std::unexpected(IoError::last());
    u.offset_ = std::min<std::uint64_t>(from, static_cast<std::uint64_t>(st.st_size));
    if (::lseek(u.fd_, static_cast<off_t>(u.offset_), SEEK_SET) < 0) return std::unexpected(IoError::last());
    return u;
}

IoResult<std::optional<Upload::Chunk>> Upload::read_chunk() {
    Chunk c;
    c.offset = offset_;
    c.bytes.resize(kChunkSize);
    ssize_t n;
    do {
        n = ::read(fd_, c.bytes.data(), c.bytes.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) return std::optional<Chunk>{};
    c.bytes.resize(static_cast<std::size_t>(n));
    offset_ += static_cast<std::uint64_t>(n);
    return std::optional<Chunk>(std::move(c));
}

IoResult<std::optional<std::span<const std::uint8_t>>> Upload::read_chunk_message() {
    message_.resize(8 + kChunkSize);
    ssize_t n;
    do {
        n = ::read(fd_, message_.data() + 8, kChunkSize);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) return std::optional<std::span<const std::uint8_t>>{};
    for (int i = 0; i < 8; ++i) message_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset_ >> (56 - 8 * i));
    offset_ += static_cast<std::uint64_t>(n);
    return std::optional<std::span<const std::uint8_t>>(std::span(message_).first(8 + static_cast<std::size_t>(n)));
}

std::vector<std::uint8_t> chunk_message(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> m(8 + bytes.size());
    for (int i = 0; i < 8; ++i) m[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(offset >> (56 - 8 * i));
    std::copy(bytes.begin(), bytes.end(), m.begin() + 8);
    return m;
}

}  // namespace kv::link
