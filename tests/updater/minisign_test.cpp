// Signature checks of downloaded releases: our own signatures made with libsodium in both forms, what a
// tampered file, signature or comment gives, and files written by the minisign program itself.
#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/release_signer.h"
#include "testing/testing.h"
#include "updater/minisign.h"

namespace kv::updater {
namespace {

using testing::ReleaseSigner;

const std::string kData = std::string("\x7f" "ELF", 4) + "korvane 0.2.56";

// The signature file with one of its four lines replaced, as base64 again.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
    std::string file = ReleaseSigner::unbase64(signature);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(file.substr(start, nl - start));
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return ReleaseSigner::base64(out);
}

TEST(Minisign, SignaturesOfTheKeyOverTheDataPassAndEveryChangeFails) {
    ReleaseSigner key, other;
    const std::string good = key.sign(kData);

    // The second line of the file, decoded: algorithm, key id, signature.
    std::string file = ReleaseSigner::unbase64(good);
    std::string line1 = file.substr(file.find('\n') + 1);
    line1 = line1.substr(0, line1.find('\n'));
    std::string bytes = ReleaseSigner::unbase64(line1);
    std::string other_algorithm = "Xy" + bytes.substr(2);

    struct Case {
        const char* name;
        std::string data;
        std::string signature;
        std::string key;
        std::optional<std::string_view> error;
    } cases[] = {
        {"prehashed", kData, good, key.public_key(), std::nullopt},
        {"plain", kData, key.sign(kData, false), key.public_key(), std::nullopt},
        {"empty data", "", key.sign(""), key.public_key(), std::nullopt},
        {"one byte changed", kData + "!", good, key.public_key(), kBadSignature},
        {"plain signature, data changed", "x" + kData, key.sign(kData, false), key.public_key(), kBadSignature},
        {"another key's signature", kData, other.sign(kData), key.public_key(), kBadSignature},
        {"trusted comment changed", kData, with_line(good, 2, "trusted comment: timestamp:1\tfile:other"),
         key.public_key(), kBadSignature},
        {"untrusted comment changed", kData, with_line(good, 0, "untrusted comment: anything"), key.public_key(),
         std::nullopt},
        {"unknown algorithm", kData, with_line(good, 1, ReleaseSigner::base64(other_algorithm)), key.public_key(),
         kBadEncoding},
        {"signature line cut short", kData, with_line(good, 1, line1.substr(0, 40)), key.public_key(), kBadEncoding},
        {"no trusted comment line", kData, with_line(good, 2, "comment: x"), key.public_key(), kBadEncoding},
        {"garbage signature", kData, "not base64 at all!", key.public_key(), kBadEncoding},
        {"base64 of garbage", kData, ReleaseSigner::base64("hello\n"), key.public_key(), kBadEncoding},
        {"empty signature", kData, "", key.public_key(), kBadEncoding},
        {"garbage key", kData, good, "@@@", kBadEncoding},
        {"a signature as the key", kData, good, good, kBadEncoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verify(c.data, c.signature, c.key);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        }
    }
}

TEST(Minisign, TheBuildsDefaultKeyReadsAsAKey) {
    // The key a development build carries; it has no private half, so it only has to be well-formed.
    auto key = read_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzQ1OTk0MTk5MEM1NEQzQwpSV1E4VGNXUUdaUlp4R3pLa1N1eW9XMVZs"
        "MFJtcm56bC9DNWpDWXdzLzZYZVczdkhDMGRnV1JqLwo=");
    EXPECT_TRUE(key) << key.error();
}

// Files made by Debian's minisign program, in its default (prehashed) and legacy forms.
TEST(Minisign, FilesOfTheMinisignProgramVerify) {
    auto exe = process::find_program("minisign", "/usr/bin:/usr/local/bin");
    ASSERT_TRUE(exe) << "minisign is not installed (scripts/setup installs it)";
    testing::TempDir dir;
    auto run = [&](std::vector<std::string> args) {
        process::Command c(*exe);
        c.args = std::move(args);
        c.cwd = dir.path();
        auto r = process::run(std::move(c), std::chrono::seconds(60));
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(r->status.success()) << r->err;
    };
    run({"-G", "-W", "-p", "key.pub", "-s", "key.sec"});
    testing::spit(dir / "korvane", kData);
    run({"-S", "-s", "key.sec", "-m", "korvane", "-x", "hashed.minisig", "-t", "korvane 0.2.56"});
    run({"-S", "-l", "-s", "key.sec", "-m", "korvane", "-x", "legacy.minisig"});

    const std::string key = ReleaseSigner::base64(testing::slurp(dir / "key.pub"));
    for (const char* name : {"hashed.minisig", "legacy.minisig"}) {
        SCOPED_TRACE(name);
        const std::string sig = ReleaseSigner::base64(testing::slurp(dir / name));
        auto good = verify(kData, sig, key);
        EXPECT_TRUE(good) << good.error();
        auto bad = verify(kData + "x", sig, key);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), kBadSignature);
    }
    auto parsed = read_signature(ReleaseSigner::base64(testing::slurp(dir / "hashed.minisig")));
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->prehashed);
    EXPECT_EQ(parsed->trusted_comment, "korvane 0.2.56");
    EXPECT_FALSE(read_signature(ReleaseSigner::base64(testing::slurp(dir / "legacy.minisig")))->prehashed);
}

}  // namespace
}  // namespace kv::updater
