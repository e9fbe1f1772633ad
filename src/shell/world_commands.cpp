#include "shell/world_commands.h"

#include "worlds/commands.h"
#include "worlds/portrait.h"
#include "base/threads.h"
#include "shell/app_state.h"

namespace kv {

namespace {

// The view written straight to its text, once the bridge has room for it at its size. `more` is what follows
// the view's own members inside its object (already compact JSON, starting with a comma).
cmd::Text view_text(cmd::Context& ctx, const WorldView& v, std::string_view more = {}) {
    const std::size_t bytes = world_view_size(v) + more.size();
    if (ctx.answer_room && !ctx.answer_room(bytes, world_room_wait)) return std::unexpected(std::string(kWorldNoRoom));
    std::string out = KV_TRY(world_view_text(v));
    if (!more.empty()) {
        out.pop_back();
        out += more;
        out += '}';
    }
    return out;
}

cmd::Text view(cmd::Context& ctx, std::expected<WorldView, std::string> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return view_text(ctx, *r);
}

cmd::Result names(std::vector<std::string> list) { return json::Json(std::move(list)); }

cmd::Result worlds_list(cmd::Context&, const cmd::Args&) { return names(world_names()); }

cmd::Text world_show(cmd::Context& ctx, const cmd::Args& args) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    return view(ctx, load_world(name));
}

cmd::Result world_create_body(cmd::Context&, const cmd::Args& args) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    std::string about = KV_TRY(args.required<std::string>("about"));
    return names(KV_TRY(world_create(name, about)));
}

cmd::Text world_add_lore_body(cmd::Context& ctx, const cmd::Args& args) {
    std::string name = KV_TRY(args.required<std::string>("name"));
    std::string text = KV_TRY(args.required<std::string>("text"));
    return view(ctx, world_add_lore(name, text));
}

cmd::Text world_add_character_body(cmd::Context& ctx, const cmd::Args& args) {
    std::string world = KV_TRY(args.required<std::string>("world"));
    std::string name = KV_TRY(args.required<std::string>("name"));
    std::string appearance = KV_TRY(args.required<std::string>("appearance"));
    std::string wardrobe = KV_TRY(args.required<std::string>("wardrobe"));
    return view(ctx, world_add_character(world, name, appearance, wardrobe));
}

cmd::Text world_set_portrait_body(cmd::Context& ctx, const cmd::Args& args) {
    std::string world = KV_TRY(args.required<std::string>("world"));
    std::string character = KV_TRY(args.required<std::string>("character"));
    std::string path = KV_TRY(args.required<std::string>("path"));
    return view(ctx, world_set_portrait(world, character, path));
}

cmd::Text world_forget_character_body(cmd::Context& ctx, const cmd::Args& args) {
    std::string world = KV_TRY(args.required<std::string>("world"));
    std::string character = KV_TRY(args.required<std::string>("character"));
    return view(ctx, world_forget_character(world, character));
}

// Already on a blocking-pool thread: the casting, its budget and its fal calls stay on it, under the
// application's quit, which ends its paid waits and leaves their tickets for the next start.
cmd::Text world_make_portrait_body(cmd::Context& ctx, const cmd::Args& args) {
    std::string world = KV_TRY(args.required<std::string>("world"));
    std::string character = KV_TRY(args.required<std::string>("character"));
    std::string description = KV_TRY(args.required<std::string>("description"));
    StopScope quit(ctx.state ? ctx.state->quitting : current_stop());
    auto drawn = world_make_portrait(world, character, description);
    if (!drawn) return std::unexpected(std::move(drawn.error()));
    // The world view, and beside it what became of the photo for the owner's chat and to whom it went (null: no
    // bot to send it with).
    const TelegramDelivery& t = drawn->telegram;
    using State = TelegramDelivery::State;
    json::Json telegram = nullptr;
    if (t.state != State::not_configured) {
        const char* state = t.state == State::nobody ? "nobody"
                            : t.state == State::sent ? "sent"
                            : t.state == State::failed ? "failed"
                                                       : "sending";
        telegram = json::Json{
            {"state", state},
            {"error", t.state == State::failed ? json::Json(t.error) : json::Json(nullptr)},
            {"to", t.state == State::nobody ? json::Json(nullptr) : json::Json{{"id", t.to_id}, {"name", t.to_name}}}};
    }
    auto told = json::to_compact(telegram);
    if (!told) return std::unexpected(told.error().message());
    return view_text(ctx, drawn->view, ",\"telegram\":" + *told);
}

}  // namespace

cmd::Table world_commands() {
    return {
        {"worlds_list", cmd::Runs::task, worlds_list},
        {"world_show", cmd::Runs::task, {}, world_show},
        {"world_create", cmd::Runs::task, world_create_body},
        {"world_add_lore", cmd::Runs::task, {}, world_add_lore_body},
        {"world_add_character", cmd::Runs::task, {}, world_add_character_body},
        {"world_set_portrait", cmd::Runs::task, {}, world_set_portrait_body},
        {"world_forget_character", cmd::Runs::task, {}, world_forget_character_body},
        {"world_make_portrait", cmd::Runs::task, {}, world_make_portrait_body},
    };
}

}  // namespace kv
