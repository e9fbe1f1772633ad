// The updater against a loopback HTTPS server of a test authority: the release description, version order,
// the download with its signature, the limits of its requests, and the replacement of a stand-in executable.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "testing/fake_http.h"
#include "testing/release_signer.h"
#include "testing/testing.h"
#include "updater/minisign.h"
#include "updater/release_marker.h"
#include "updater/updater.h"

namespace kv::updater {
namespace {

namespace fs = std::filesystem;
using testing::FakeHttpServer;
using testing::FakeResponse;
using testing::ReleaseSigner;

// A stand-in build: an ELF header and the version marker a real build carries.
std::string build_of(const std::string& version) {
    return std::string("\x7f" "ELF\x02\x01\x01", 7) + "korvane " + KV_RELEASE_MARKER_PREFIX + version +
           std::string(1, '\0') + "tail";
}
const std::string kNewBuild = build_of("0.2.56");

TEST(ReleaseDate, WrittenWithItsOwnOffsetAndTheShortestFraction) {
    const std::pair<const char*, const char*> ok[] = {
        {"2025-03-01T12:00:00Z", "2025-03-01 12:00:00.0 +00:00:00"},
        {"2025-03-01T09:05:07.250+03:00", "2025-03-01 9:05:07.25 +03:00:00"},
        {"2024-02-29t00:00:00.000001-05:30", "2024-02-29 0:00:00.000001 -05:30:00"},
        {"2025-12-31 23:59:60.000z", "2025-12-31 23:59:60.0 +00:00:00"},
    };
    for (const auto& [in, out] : ok) {
        SCOPED_TRACE(in);
        auto r = format_release_date(in);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, out);
    }
    for (const char* bad : {"2025-03-01", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z", "2025-03-01T12:00:00",
                            "2025-03-01T12:00:00.Z", "2025-03-01T12:00:00+0300", "2025-13-01T00:00:00Z",
                            "2025-03-01T12:00:00Z trailing", "25-03-01T12:00:00Z"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(format_release_date(bad));
    }
}

TEST(ReleaseDescription, TakesThisTargetsEntryElseTheTopLevelFile) {
    auto r = read_release(R"({"version":"0.2.56","notes":"n","pub_date":"2025-03-01T12:00:00Z",
        "platforms":{"windows-x86_64":{"url":"https://w","signature":"sw"},"linux-x86_64":{"url":"https://l","signature":"sl"}},
        "url":"https://top","signature":"st"})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->url, "https://l");
    EXPECT_EQ(r->signature, "sl");
    EXPECT_EQ(r->notes, "n");

    auto top = read_release(R"({"version":"1.0.0","url":"https://top","signature":"st"})");
    ASSERT_TRUE(top) << top.error();
    EXPECT_EQ(top->url, "https://top");
    EXPECT_FALSE(top->notes);
    EXPECT_FALSE(top->pub_date);

    for (const char* bad : {
             R"({"version":"0.2.56","platforms":{"windows-x86_64":{"url":"u","signature":"s"}},"url":"u","signature":"s"})",
             R"({"version":"0.2.56","url":"u"})",
             R"({"version":"0.2","url":"u","signature":"s"})",
             R"({"version":"0.2.56","version":"0.2.57","url":"u","signature":"s"})",
             R"({"version":"0.2.56","url":"u","signature":"s","pub_date":"yesterday"})",
             R"({"version":"0.2.56","url":"u","signature":"s","notes":7})",
             R"({"url":"u","signature":"s"})",
             R"([])",
             "",
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_release(bad));
    }
}

// A release server: latest.json at /stable/latest.json, the file at /files/korvane.
struct ReleaseServer {
    FakeHttpServer server{testing::Tls{}};
    ReleaseSigner signer;

    std::string latest(const std::string& version, const std::string& signature) const {
        json::Json j = {{"version", version},
                        {"notes", "Исправления"},
                        {"pub_date", "2025-03-01T12:00:00Z"},
                        {"platforms", {{"linux-x86_64", {{"url", server.url("/files/korvane")}, {"signature", signature}}}}}};
        return j.dump();
    }
    // Answers the description and the file; `file` is what the download gets.
    void serve(const std::string& version, std::string file, std::string signature) {
        std::string body = latest(version, signature);
        server.set_handler([body, file = std::move(file)](const testing::RecordedRequest& r) {
            if (r.path == "/stable/latest.json") return FakeResponse{200, {{"Content-Type", "application/json"}}, body};
            if (r.path == "/files/korvane") return FakeResponse{200, {}, file};
            return FakeResponse{404, {}, ""};
        });
    }
    Settings settings() const {
        Settings s;
        s.pubkey = signer.public_key();
        s.current_version = "0.2.55";
        s.endpoints = {server.url("/stable/latest.json")};
        s.ca_file = server.ca_file();
        s.stall_limit = std::chrono::seconds(1);
        return s;
    }
};

TEST(Updater, OffersOnlyAHigherVersionInSemanticOrder) {
    const std::pair<const char*, bool> versions[] = {
        {"0.2.56", true}, {"0.10.0", true}, {"1.0.0-beta.1", true}, {"0.2.55", false},
        {"0.2.54", false}, {"0.2.55-rc.1", false}, {"0.2.55+build.9", false},
    };
    ReleaseServer rs;
    for (const auto& [version, offered] : versions) {
        SCOPED_TRACE(version);
        rs.serve(version, kNewBuild, rs.signer.sign(kNewBuild));
        auto u = Updater::build(rs.settings());
        ASSERT_TRUE(u) << u.error();
        auto found = u->check();
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->has_value(), offered);
    }
}

TEST(Updater, AsksWithItsOwnHeadersAndDownloadsTheVerifiedFile) {
    ReleaseServer rs;
    rs.serve("0.2.56", kNewBuild, rs.signer.sign(kNewBuild));
    auto u = Updater::build(rs.settings());
    ASSERT_TRUE(u) << u.error();
    auto found = u->check();
    ASSERT_TRUE(found && *found) << (found ? "none" : found.error());
    const Update& update = **found;
    EXPECT_EQ(update.version, "0.2.56");
    EXPECT_EQ(update.current_version, "0.2.55");
    EXPECT_EQ(update.notes, "Исправления");
    EXPECT_EQ(update.date, "2025-03-01 12:00:00.0 +00:00:00");
    testing::TempDir dir;
    auto file = u->download(update, dir / "korvane");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(testing::slurp(file->path()), kNewBuild);

    auto seen = rs.server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("Accept"), "application/json");
    EXPECT_EQ(seen[1].header("Accept"), "application/octet-stream");
    for (const auto& r : seen) EXPECT_EQ(r.header("User-Agent"), "korvane-updater/0.2.55");
}

TEST(Updater, EveryUnreadableDescriptionGivesTheOneText) {
    ReleaseServer rs;
    const FakeResponse answers[] = {
        {500, {}, "{}"},
        {200, {}, "not json"},
        {200, {}, R"({"version":"0.2.56","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"},
        {404, {}, ""},
    };
    for (const auto& a : answers) {
        SCOPED_TRACE(a.body);
        rs.server.set_default(a);
        auto found = Updater::build(rs.settings())->check();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error(), kNoReleaseJson);
    }
    rs.server.set_default({204, {}, ""});
    auto none = Updater::build(rs.settings())->check();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none);
}

TEST(Updater, TrustsOnlyHttpsAndTheGivenAuthority) {
    ReleaseServer rs;
    rs.serve("0.2.56", kNewBuild, rs.signer.sign(kNewBuild));
    auto s = rs.settings();
    s.endpoints = {"http://127.0.0.1:1/stable/latest.json"};
    EXPECT_FALSE(Updater::build(s));
    // The system's store does not know the test authority.
    s = rs.settings();
    s.ca_file.reset();
    auto found = Updater::build(s)->check();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), kNoReleaseJson);
    EXPECT_TRUE(rs.server.requests().empty());
}

TEST(Updater, ADownloadThatFailsOrDoesNotMatchItsSignatureGivesNoBytes) {
    ReleaseServer rs;
    struct Case {
        const char* name;
        FakeResponse file;
        std::string signature;
        std::string error;
    } cases[] = {
        {"tampered", {200, {}, kNewBuild + "!"}, rs.signer.sign(kNewBuild), std::string(kBadSignature)},
        {"garbage signature", {200, {}, kNewBuild}, "garbage", std::string(kBadEncoding)},
        {"another key", {200, {}, kNewBuild}, ReleaseSigner().sign(kNewBuild), std::string(kBadSignature)},
        {"missing", {404, {}, "no"}, rs.signer.sign(kNewBuild), "Download request failed with status: 404 (не найдено)"},
        {"server error", {503, {}, ""}, rs.signer.sign(kNewBuild),
         "Download request failed with status: 503 (сервис недоступен)"},
    };
    auto u = Updater::build(rs.settings());
    ASSERT_TRUE(u);
    testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rs.server.enqueue(c.file);
        Update update;
        update.version = "0.2.56";
        update.url = rs.server.url("/files/korvane");
        update.signature = c.signature;
        auto file = u->download(update, dir / "korvane");
        ASSERT_FALSE(file);
        EXPECT_EQ(file.error(), c.error);
        EXPECT_TRUE(fs::is_empty(dir.path())) << "the temporary file stayed";
    }
}

TEST(Updater, ADownloadThatStallsEndsAtTheStallLimit) {
    ReleaseServer rs;
    rs.server.set_default({200, {}, "", std::chrono::milliseconds(0), true});
    Update update;
    update.url = rs.server.url("/files/korvane");
    update.signature = rs.signer.sign(kNewBuild);
    testing::TempDir dir;
    auto file = Updater::build(rs.settings())->download(update, dir / "korvane");
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().find("сервер не ответил вовремя"), std::string::npos) << file.error();
}

// The signature covers the file, not the release description: the version the file carries must be the offered one
// and newer than the running one.
TEST(CarriedVersion, ASignedOlderBuildIsRefused) {
    const char* refused = ": обновление не установлено";
    struct Case {
        const char* name;
        std::string file;
        const char* offered;
        std::string error;  // empty: accepted
    } cases[] = {
        {"the offered release", kNewBuild, "0.2.56", ""},
        {"an older build offered as newer", build_of("0.2.40"), "0.2.56",
         std::string("Загруженный файл — версия 0.2.40, а предложена 0.2.56") + refused},
        {"the running build offered as newer", build_of("0.2.55"), "0.2.56",
         std::string("Загруженный файл — версия 0.2.55, а предложена 0.2.56") + refused},
        {"an older build offered as itself", build_of("0.2.40"), "0.2.40",
         std::string("Загруженный файл — версия 0.2.40, не новее установленной 0.2.55") + refused},
        {"no marker", std::string("\x7f" "ELF") + "korvane 0.2.56", "0.2.56",
         "Загруженный файл не называет своей версии — обновление не установлено"},
        {"a marker without a version", std::string("\x7f" "ELF") + KV_RELEASE_MARKER_PREFIX + std::string(1, '\0'),
         "0.2.56", "Загруженный файл не называет своей версии — обновление не установлено"},
        {"markers of two versions", kNewBuild + build_of("0.2.40"), "0.2.56",
         "Загруженный файл не называет своей версии — обновление не установлено"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = check_carried_version(c.file, c.offered, "0.2.55");
        if (c.error.empty()) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error);
    }
}

// The real build carries its release version where the updater reads it.
TEST(CarriedVersion, TheBuiltProgramCarriesItsVersion) {
    const std::string program = testing::slurp(testing::bin_dir() / "korvane");
    ASSERT_FALSE(program.empty());
    auto version = carried_version(program);
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE(parse_semver(*version)) << *version;
}

TEST(Install, ReplacesTheExecutableWithTheNewFileOrLeavesItAlone) {
    testing::TempDir dir;
    const fs::path exe = dir / "korvane";
    const std::string old = std::string("\x7f" "ELF", 4) + "old";
    testing::spit(exe, old);
    fs::permissions(exe, fs::perms::owner_all);

    auto refused = install("#!/bin/sh\necho new\n", exe);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kNotExecutable);
    EXPECT_EQ(testing::slurp(exe), old);

    auto nowhere = install(kNewBuild, dir / "gone" / "korvane");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), kNoTemporary);
    for (const fs::path& unknown : {fs::path(), fs::path("korvane")}) {
        auto r = install(kNewBuild, unknown);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), kNoExtractPath);
    }

    auto done = install(kNewBuild, exe);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(testing::slurp(exe), kNewBuild);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Nothing is left beside it.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"korvane"});
}

// The whole road on a real process: the installed file is what the restart runs, not the deleted old image.
TEST(Install, TheRestartRunsTheInstalledFile) {
    testing::TempDir dir;
    const fs::path exe = dir / "korvane";
    fs::copy_file(testing::bin_dir() / "korvane-test-self-update", exe);
    const fs::path next = testing::bin_dir() / "korvane-test-child";
    process::Command c(exe.string());
    c.args = {next.string(), "--report"};
    auto r = process::run(std::move(c), std::chrono::seconds(60));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->status.success()) << r->status.describe() << " " << r->err;
    EXPECT_NE(r->out.find("arg --report\n"), std::string::npos) << r->out;
    EXPECT_EQ(testing::slurp(exe), testing::slurp(next));
}

}  // namespace
}  // namespace kv::updater
