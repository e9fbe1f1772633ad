#pragma once
// Files for the brain: an artifact is known by the SHA-256 of its content, offered through a durable outbox item
// and streamed in 256 KiB chunks from whatever offset the brain already holds.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "link/records.h"

namespace kv::link {

inline constexpr std::size_t kChunkSize = 262144;
inline constexpr std::string_view kOfferKind = "artifact.offer";

// Reads the whole file once, 256 KiB at a time.
IoResult<Artifact> hash_file(const std::filesystem::path& path);
// The durable offer item: id = sha256, payload {"artifact": …, "path": …}. The path must be UTF-8 text.
std::expected<Item, std::string> artifact_offer_item(const Artifact& artifact, const std::filesystem::path& path);
// The artifact and path of an item's payload, whatever its kind.
std::optional<std::pair<Artifact, std::string>> offer_from_item(const Item& item);

// An open file being streamed; closes itself.
class Upload {
public:
    Upload() = default;
    Upload(Upload&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), offset_(o.offset_), message_(std::move(o.message_)) {}
    Upload& operator=(Upload&& o) noexcept;
    ~Upload();
    std::uint64_t offset() const { return offset_; }

    friend IoResult<Upload> open_at_offset(const std::filesystem::path& path, std::uint64_t from);
    struct Chunk {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
    };
    // The next chunk (one read of at most 256 KiB), or none at the end of the file.
    IoResult<std::optional<Chunk>> read_chunk();
    // The same read straight into the chunk's binary message, in a buffer the upload keeps: a fresh 256 KiB
    // buffer per chunk costs page faults that halve the upload rate. The view lasts until the next call.
    IoResult<std::optional<std::span<const std::uint8_t>>> read_chunk_message();

private:
    int fd_ = -1;
    std::uint64_t offset_ = 0;
    std::vector<std::uint8_t> message_;
};

// Positioned at the smaller of `from` and the file's length.
IoResult<Upload> open_at_offset(const std::filesystem::path& path, std::uint64_t from);
// 8 bytes of big-endian offset, then the bytes.
std::vector<std::uint8_t> chunk_message(std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace kv::link
