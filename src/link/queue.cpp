#include "link/queue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/library_text.h"
#include "base/random.h"

namespace kv::link {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateDir = 0700;
constexpr mode_t kPrivateFile = 0600;
// Items of this kind carry a key in clear; nothing of them may outlive their delivery.
constexpr std::string_view kSecretKind = "secret.set";

QueueError file_error(const IoError& e) { return QueueError{QueueError::Kind::File, e.message(), 0}; }
QueueError file_error(const std::error_code& ec) {
    return QueueError{QueueError::Kind::File, IoError::from_errno(ec.value()).message(), 0};
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point now) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

QueueResult<void> move_to_rejected(const fs::path& folder, const fs::path& file) {
    fs::path rejected = folder / "rejected";
    if (auto r = files::create_private_dir(rejected, kPrivateDir); !r) return std::unexpected(file_error(r.error()));
    fs::path target = rejected / (file.has_filename() ? file.filename() : fs::path("item.json"));
    if (::rename(file.c_str(), target.c_str()) != 0) return std::unexpected(file_error(IoError::last()));
    return {};
}

// A file that is already gone counts as deleted.
QueueResult<void> remove_item_file(const fs::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return std::unexpected(file_error(IoError::last()));
    return {};
}

}  // namespace

std::string QueueError::message() const {
    if (kind == Kind::Full)
        return fmt::format("очередь заполнена: {} задач ждут отправки, мозг недоступен слишком долго", waiting);
    return russian_library_text(text);
}

std::string random_id() {
    std::array<std::uint8_t, 16> bytes{};
    // The kernel's source does not fail once it is seeded; without it no id is safe to hand out.
    if (!random_bytes(bytes)) std::terminate();
    return encode_hex(bytes);
}

Item new_item(std::string kind, ItemClass item_class, nlohmann::json payload) {
    Item item;
    item.id = random_id();
    item.kind = std::move(kind);
    item.item_class = item_class;
    item.payload = std::move(payload);
    return item;
}

std::string safe_file_id(std::string_view id) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < id.size() && chars < 40; ++chars) {
        auto b = static_cast<unsigned char>(id[i]);
        if (b < 0x80) {
            bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-';
            out.push_back(keep ? static_cast<char>(b) : '_');
            ++i;
            continue;
        }
        // One character, however many bytes it takes; a stray byte counts as one.
        out.push_back('_');
        ++i;
        if (b >= 0xC0)
            while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) ++i;
    }
    return out.empty() ? std::string("item") : out;
}

QueueResult<Queue> Queue::open(const fs::path& folder) {
    if (auto r = files::create_private_dir(folder, kPrivateDir); !r) return std::unexpected(file_error(r.error()));
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(file_error(ec));
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return std::unexpected(file_error(ec));
        entries.push_back(it->path());
    }
    if (ec) return std::unexpected(file_error(ec));

    Queue q(folder);
    for (const fs::path& entry : entries) {
        // Only item files: the writer's temporary files, "rejected" and anything else stay where they are.
        if (entry.extension() != ".json") continue;
        std::optional<Item> item;
        if (auto bytes = files::read(entry))
            if (auto read = from_text<Item>(*bytes)) item = std::move(*read);
        if (!item) {
            KV_TRY_VOID(move_to_rejected(folder, entry));
            continue;
        }
        q.items_.push_back(std::move(*item));
    }
    std::stable_sort(q.items_.begin(), q.items_.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
    q.next_seq_ = q.items_.empty() ? 1 : q.items_.back().seq + 1;
    return q;
}

std::filesystem::path Queue::item_path(const Item& item) const {
    return folder_ / fmt::format("{:012}-{}.json", item.seq, safe_file_id(item.id));
}

QueueResult<void> Queue::write_item(const Item& item) const {
    auto text = json::to_pretty(to_ordered(item));
    if (!text) return std::unexpected(QueueError{QueueError::Kind::File, text.error().message(), 0});
    // Whole through a sibling and a rename, so a reader never meets half an item; not flushed to the disk: two
    // flushes per item cost more than the whole round trip to the brain, and a program crash loses nothing.
    const fs::path file = item_path(item);
    fs::path tmp = file;
    tmp += ".tmp";
    if (auto r = files::write_in_place(tmp, *text, kPrivateFile); !r) return std::unexpected(file_error(r.error()));
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        auto err = IoError::last();
        ::unlink(tmp.c_str());
        return std::unexpected(file_error(err));
    }
    return {};
}

std::deque<Item>::iterator Queue::find(std::string_view id) {
    return std::find_if(items_.begin(), items_.end(), [id](const Item& i) { return i.id == id; });
}

QueueResult<PushOutcome> Queue::push(Item item, std::chrono::system_clock::time_point now) {
    if (find(item.id) != items_.end()) return PushOutcome{PushOutcome::Kind::AlreadyQueued, 0};

    std::optional<std::uint64_t> replaced;
    if (item.item_class == ItemClass::Perishable) {
        auto old = std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
            return i.item_class == ItemClass::Perishable && i.kind == item.kind;
        });
        if (old != items_.end()) {
            // Out of memory first: if its file cannot go, it comes back at the next open, never twice now.
            Item gone = std::move(*old);
            items_.erase(old);
            KV_TRY_VOID(remove_item_file(item_path(gone)));
            replaced = gone.seq;
        }
    }
    if (!replaced && items_.size() >= capacity_)
        return std::unexpected(QueueError{QueueError::Kind::Full, {}, items_.size()});

    // The seq is spent before the write, so a failed write never hands the same seq out twice.
    item.seq = next_seq_++;
    item.queued_at = unix_seconds(now);
    KV_TRY_VOID(write_item(item));
    std::uint64_t seq = item.seq;
    items_.push_back(std::move(item));
    if (replaced) return PushOutcome{PushOutcome::Kind::Replaced, *replaced};
    return PushOutcome{PushOutcome::Kind::Queued, seq};
}

QueueResult<bool> Queue::ack(std::string_view id) {
    auto it = find(id);
    if (it == items_.end()) return false;
    fs::path file = item_path(*it);
    items_.erase(it);
    KV_TRY_VOID(remove_item_file(file));
    return true;
}

QueueResult<bool> Queue::reject(std::string_view id) {
    auto it = find(id);
    if (it == items_.end()) return false;
    fs::path file = item_path(*it);
    bool secret = it->kind == kSecretKind;
    items_.erase(it);
    if (!files::exists_no_follow(file)) return true;
    // Nothing ever reads "rejected"; a refused key must not lie there in clear.
    if (secret) KV_TRY_VOID(remove_item_file(file));
    else KV_TRY_VOID(move_to_rejected(folder_, file));
    return true;
}

QueueResult<std::uint32_t> Queue::bump_attempts(std::string_view id) {
    auto it = find(id);
    if (it == items_.end()) return 0u;
    if (it->attempts < std::numeric_limits<std::uint32_t>::max()) ++it->attempts;
    KV_TRY_VOID(write_item(*it));
    return it->attempts;
}

std::optional<std::string> Queue::count_text() const {
    std::size_t n = items_.size();
    if (n == 0) return std::nullopt;
    if (n == 1) return std::string("1 задача в очереди");
    if (n >= 2 && n <= 4) return fmt::format("{} задачи в очереди", n);
    return fmt::format("{} задач в очереди", n);
}

}  // namespace kv::link
