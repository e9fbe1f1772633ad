#pragma once
// The durable outbox: every item for the brain is on disk, one file each, before a push returns, and stays
// until the brain takes it, refuses it, or a newer perishable item of the same kind replaces it.
//
// No lock of its own: its owner keeps it behind one and calls every operation under it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "link/records.h"

namespace kv::link {

struct QueueError {
    enum class Kind { File, Full };
    Kind kind = Kind::File;
    std::string text;         // File: the file system's or the JSON writer's own text
    std::size_t waiting = 0;  // Full: the number of waiting items

    std::string message() const;
};

template <class T>
using QueueResult = std::expected<T, QueueError>;

struct PushOutcome {
    enum class Kind { Queued, AlreadyQueued, Replaced };
    Kind kind = Kind::Queued;
    // Queued: the new item's seq; Replaced: the seq of the item it replaced.
    std::uint64_t seq = 0;
    bool operator==(const PushOutcome&) const = default;
};

// 32 lowercase hex digits from 16 bytes of the system's cryptographic random source.
std::string random_id();

// A fresh item with a random id; the push gives it seq and queued_at.
Item new_item(std::string kind, ItemClass item_class, nlohmann::json payload);

// The id as a file name part: its first 40 characters, every one outside A-Z, a-z, 0-9 and '-' as '_';
// "item" when nothing is left.
std::string safe_file_id(std::string_view id);

class Queue {
public:
    static constexpr std::size_t kCapacity = 10000;

    // Creates the folder (private: items may carry keys in clear), loads every "*.json" item in it, and sets
    // aside into "rejected" what cannot be read.
    static QueueResult<Queue> open(const std::filesystem::path& folder);

    // `now` is the wall clock, read by the caller just before the call.
    QueueResult<PushOutcome> push(Item item, std::chrono::system_clock::time_point now);
    // True when an item with this id was waiting; its file is deleted.
    QueueResult<bool> ack(std::string_view id);
    // As ack, but the file goes into "rejected" (an item that carries a secret is deleted instead).
    QueueResult<bool> reject(std::string_view id);
    // The new attempts count, 0 when no item has this id.
    QueueResult<std::uint32_t> bump_attempts(std::string_view id);

    // The waiting items, head first.
    const std::deque<Item>& items() const { return items_; }
    // "3 задачи в очереди", or nothing when the queue is empty.
    std::optional<std::string> count_text() const;

    const std::filesystem::path& folder() const { return folder_; }
    std::uint64_t next_seq() const { return next_seq_; }
    // Where an item's file lies: "<seq, 12 digits at least>-<safe id>.json".
    std::filesystem::path item_path(const Item& item) const;

private:
    explicit Queue(std::filesystem::path folder) : folder_(std::move(folder)) {}
    QueueResult<void> write_item(const Item& item) const;
    std::deque<Item>::iterator find(std::string_view id);

    std::filesystem::path folder_;
    std::deque<Item> items_;
    std::uint64_t next_seq_ = 1;
    std::size_t capacity_ = kCapacity;
};

}  // namespace kv::link
