#include "shell/meeting_store.h"

#include <algorithm>

namespace kv {

namespace {

template <class T>
std::expected<T, std::string> shown(store::StoreResult<T> r) {
    if (!r) return std::unexpected(r.error().message());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

class MeetingStoreView final : public MeetingStore {
public:
    explicit MeetingStoreView(std::shared_ptr<store::MeetingStore> db) : db_(std::move(db)) {}

    std::expected<std::uint64_t, std::string> requeue_running() override { return shown(db_->requeue_running()); }
    std::expected<json::Json, std::string> list_meetings(std::size_t limit) override {
        auto list = shown(db_->list_meetings(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX))));
        if (!list) return std::unexpected(list.error());
        return store::to_json(*list);
    }
    std::expected<std::uint64_t, std::string> retry_meeting(const std::string& id) override {
        return shown(db_->retry_meeting(id));
    }
    std::expected<void, std::string> reprocess_meeting(const std::string& id) override {
        return shown(db_->reprocess_meeting(id));
    }

private:
    std::shared_ptr<store::MeetingStore> db_;
};

}  // namespace

std::shared_ptr<MeetingStore> make_meeting_store_view(std::shared_ptr<store::MeetingStore> db) {
    return std::make_shared<MeetingStoreView>(std::move(db));
}

}  // namespace kv
