#include "bridge/assets.h"

#include <algorithm>

#include <brotli/decode.h>
#include <fmt/format.h>

#include "base/url.h"

namespace kv::bridge {

const Asset* find_asset(std::string_view key) {
    auto table = asset_table();
    auto it = std::lower_bound(table.begin(), table.end(), key,
                               [](const Asset& a, std::string_view k) { return a.key < k; });
    if (it == table.end() || it->key != key) return nullptr;
    return &*it;
}

const Asset& resolve_asset(std::string_view target) {
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string decoded = url::percent_decode(path, false);
    std::string p = decoded.empty() ? std::string("index.html") : decoded;
    if (p.starts_with('/')) p.erase(0, 1);
    for (const std::string& key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html"}) {
        if (const Asset* a = find_asset(key)) return *a;
    }
    return *find_asset("/index.html");
}

std::string_view cache_control(const Asset& asset) {
    return asset.key.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache";
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(asset.stored.size(), reinterpret_cast<const uint8_t*>(asset.stored.data()),
                                      &out_size, reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.size)
        return std::unexpected(fmt::format("страница {} не распаковалась", asset.key));
    return out;
}

}  // namespace kv::bridge
