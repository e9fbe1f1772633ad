#include "worlds/clip_world.h"

#include "worlds/store.h"

namespace kv {

namespace {

class StoreWorld final : public ClipWorld {
public:
    explicit StoreWorld(World w) : w_(std::move(w)) {}

    std::string name() const override { return w_.settings.name; }
    std::vector<Character> characters() const override { return world_characters(w_); }
    std::optional<std::string> portrait_url(std::string_view hero) const override {
        return kv::portrait_url(w_, hero);
    }
    std::optional<std::string> sheet_url(std::string_view hero) const override { return kv::sheet_url(w_, hero); }
    Style style_override() const override { return kv::style_override(w_); }
    std::expected<void, std::string> append_event(const ClipWorldEvent& e) const override {
        auto r = kv::append_event(w_, Event{e.at, e.title, e.what, e.who});
        if (!r) return std::unexpected(r.error().message());
        return {};
    }

private:
    World w_;
};

class StoreWorlds final : public ClipWorlds {
public:
    explicit StoreWorlds(std::filesystem::path folder) : folder_(std::move(folder)) {}

    std::expected<std::shared_ptr<const ClipWorld>, std::string> open(std::string_view name) const override {
        auto w = open_world(folder_, name);
        if (!w) return std::unexpected(w.error().message());
        return std::make_shared<StoreWorld>(std::move(*w));
    }

private:
    std::filesystem::path folder_;
};

}  // namespace

std::unique_ptr<ClipWorlds> store_clip_worlds(const std::filesystem::path& worlds) {
    return std::make_unique<StoreWorlds>(worlds);
}

}  // namespace kv
