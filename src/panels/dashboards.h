#pragma once
// Dashboard pages written by the agent and the showcase the brain asks the dashboard window to show: asked of the
// paired machine first, read from the state folder ("дашборды", "витрина.json") when it does not answer.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "panels/brain_link.h"

namespace kv::panels {

struct Page {
    std::string name;
    std::uint64_t changed = 0;  // Unix seconds of the last change
    std::uint64_t bytes = 0;

    // An object with every key (others ignored) or an array of exactly the three values in field order.
    static json::Result<Page> decode(const json::Value& v);
    json::Json to_json() const;
    bool operator==(const Page&) const = default;
};

struct Showcase {
    std::vector<std::string> pages;
    std::uint64_t at = 0;  // a larger stamp is a newer showcase

    static json::Result<Showcase> decode(const json::Value& v);
    json::Json to_json() const;
    bool operator==(const Showcase&) const = default;
};

json::Json pages_to_json(const std::vector<Page>& pages);

// The machine's page list when it answers with a valid one, in its order; else the local pages.
std::vector<Page> list_pages(BrainLink& link);
// The page files of the state folder, newest first; equal times keep the listing order.
std::vector<Page> list_local_pages();
// The file of a page: every character but letters and digits of any script, "-", "_" and the space becomes
// "_", spaces at the ends are dropped; "пустое имя страницы" when nothing is left.
std::expected<std::filesystem::path, std::string> local_page_path(std::string_view name);
// A page is shown whole, so one past this is refused (kPageTooLarge) before it is read: it would take the
// process's memory and, escaped, the bridge's whole reserve for large answers.
inline constexpr std::uint64_t kPageLimit = 8u << 20;
inline constexpr std::string_view kPageTooLarge = "страница слишком велика, чтобы её показать: можно до 8 МБ";
inline constexpr std::string_view kPageNoRoom =
    "страница не уместилась: другие большие ответы заняли место для них — откройте её позже";
// Room for so many bytes of the answer, asked before they are taken into memory; false: they will not fit.
using PageRoom = std::function<bool(std::size_t bytes)>;
// The page's text; `room`, when given, is asked for the file's size before it is read.
std::expected<std::string, std::string> read_local_page(std::string_view name, const PageRoom& room = {});
std::expected<void, std::string> remove_local_page(std::string_view name);
// витрина.json of the state folder read strictly; none when missing or invalid.
std::optional<Showcase> read_showcase();

// The commands' bodies. The page route is the machine's when it answers the page-list state at all.
std::vector<Page> dashboards_list(BrainLink& link);
std::expected<std::string, std::string> dashboard_html(BrainLink& link, const std::string& name,
                                                       const PageRoom& room = {});
std::expected<std::vector<Page>, std::string> dashboard_forget(BrainLink& link, const std::string& name);
std::optional<Showcase> dashboard_showcase(BrainLink& link);

}  // namespace kv::panels
