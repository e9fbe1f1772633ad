#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "bridge/assets.h"
#include "bridge_fixture.h"

using namespace kv;
using namespace kv::bridge;
using namespace kv::bridge::testing;

namespace {

// The entry script, the one the document names; the screens' scripts are loaded by it.
const Asset& script_asset() {
    for (const Asset& a : asset_table())
        if (a.key.starts_with("/assets/index-") && a.key.ends_with(".js")) return a;
    throw std::runtime_error("no script bundle in the asset table");
}

bool hash_listed(const std::string& hash) {
    auto hashes = script_hashes();
    return std::find(hashes.begin(), hashes.end(), hash) != hashes.end();
}

std::string sha256_base64(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, sizeof digest);
    return reinterpret_cast<char*>(b64);
}

}  // namespace

TEST(Assets, TableHoldsTheDocumentItsScriptsOneSheetAndPictures) {
    int scripts = 0, entries = 0, sheets = 0, svgs = 0;
    for (const Asset& a : asset_table()) {
        auto body = decompress(a);
        ASSERT_TRUE(body) << a.key;
        EXPECT_EQ(body->size(), a.size);
        if (a.content_type == "text/javascript") ++scripts;
        if (a.content_type == "text/javascript" && a.key.starts_with("/assets/index-")) ++entries;
        if (a.content_type == "text/css") ++sheets;
        if (a.content_type == "image/svg+xml") ++svgs;
    }
    EXPECT_GE(scripts, 1);
    EXPECT_EQ(entries, 1);
    EXPECT_EQ(sheets, 1);
    EXPECT_EQ(svgs, 2);
    auto doc = decompress(*find_asset("/index.html"));
    ASSERT_TRUE(doc);
    // The document names its script and sheet exactly.
    EXPECT_NE(doc->find(std::string(script_asset().key)), std::string::npos);
    EXPECT_NE(doc->find("id=\"root\""), std::string::npos);
}

TEST(Assets, ScriptHashIsTheDigestOfTheBundle) {
    auto body = decompress(script_asset());
    ASSERT_TRUE(body);
    std::size_t scripts = 0;
    for (const Asset& a : asset_table())
        if (a.content_type == "text/javascript") ++scripts;
    // One hash for each script, the entry's among them.
    EXPECT_EQ(script_hashes().size(), scripts);
    std::string expected = "'sha256-" + sha256_base64(*body) + "'";
    EXPECT_TRUE(hash_listed(expected)) << expected;
    EXPECT_EQ(expected.size(), 53u);
}

TEST(Assets, PathsResolveToAnAssetOrTheDocument) {
    std::string script(script_asset().key);
    struct Case {
        std::string target, key;
    };
    std::vector<Case> cases = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/index", "/index.html"},
        {"/index.html?dashboard=1", "/index.html"},
        {"/index.html?dashboard=1&pages=%D0%BF%D1%80%D0%BE%D0%B4%D0%B0%D0%B6%D0%B8,b", "/index.html"},
        {"/overview", "/index.html"},
        {"/no/such/screen/", "/index.html"},
        {script, script},
        {script + "/", script},
        {script + "?v=2", script},
        {"/assets/%69ndex" + script.substr(std::string("/assets/index").size()), script},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        EXPECT_EQ(resolve_asset(c.target).key, c.key);
    }
}

TEST(Assets, ServedWithTheirContentTypesAndNoSecurityPolicy) {
    BridgeFixture f;
    auto doc = decompress(*find_asset("/index.html"));
    auto script = decompress(script_asset());
    // A script's name is its content's: it is kept; the document, whatever address led to it, is asked anew.
    const std::string kept = "max-age=31536000, immutable";
    struct Case {
        std::string target, type;
        const std::string* body;
        std::string cache;
    };
    std::vector<Case> cases = {
        {"/", "text/html", &*doc, "no-cache"},
        {"/index.html", "text/html", &*doc, "no-cache"},
        {"/index.html?dashboard=1", "text/html", &*doc, "no-cache"},
        {"/index.html?dashboard=1&pages=a,b", "text/html", &*doc, "no-cache"},
        {"/settings/keys", "text/html", &*doc, "no-cache"},
        {"/assets/index-0000000.js", "text/html", &*doc, "no-cache"},
        {std::string(script_asset().key), "text/javascript", &*script, kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = http_get(f.port(), c.target);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("Content-Type"), c.type);
        EXPECT_EQ(r->body, *c.body);
        EXPECT_EQ(r->header("Content-Security-Policy"), "");
        EXPECT_EQ(r->header("Cache-Control"), c.cache);
    }
    auto served = http_get(f.port(), std::string(script_asset().key));
    EXPECT_TRUE(hash_listed("'sha256-" + sha256_base64(served->body) + "'"));
    // The scripts the entry loads when a screen is first opened are served the same way.
    for (const Asset& a : asset_table()) {
        if (a.content_type != "text/javascript") continue;
        SCOPED_TRACE(std::string(a.key));
        auto r = http_get(f.port(), std::string(a.key));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("Content-Type"), "text/javascript");
        EXPECT_EQ(r->body.size(), a.size);
    }
}
