#pragma once
// The page's files, compressed into the program when it is built; nothing is read from disk at run time.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kv::bridge {

struct Asset {
    std::string_view key;           // path in the page address space, starting with "/"
    std::string_view content_type;  // "text/html", "text/javascript", "text/css", "image/svg+xml", …
    std::string_view stored;        // the file's bytes as one Brotli stream
    std::size_t size;               // bytes after decompression
};

// What the page's engine may keep of an asset without asking again: the build names everything under /assets/ by
// its content, so such a name never stands for other bytes and is kept (a module preloaded with the document is then
// not fetched a second time when it is imported); the document and the pictures beside it are asked anew.
std::string_view cache_control(const Asset& asset);

// Every asset of the build, sorted by key.
std::span<const Asset> asset_table();
// Content-security hashes carried with the table: one "'sha256-…'" entry per script bundle. Nothing uses
// them while the page runs without a security policy; they are kept so a policy can be switched on.
std::span<const std::string_view> script_hashes();

// The asset that answers a request target (path with an optional query): one trailing "/" dropped, the path
// percent-decoded, then "/p", "/p.html", "/p/index.html" and last "/index.html". Never fails: the page
// document always exists.
const Asset& resolve_asset(std::string_view target);
// The asset by its exact key, or nullptr.
const Asset* find_asset(std::string_view key);

// The stored bytes decompressed.
std::expected<std::string, std::string> decompress(const Asset& asset);

}  // namespace kv::bridge
