#include "video/paid_request.h"

#include <mutex>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fal/fal_world.h"
#include "fal/gate.h"
#include "brain/task_budget.h"
#include "settings/http_client.h"
#include "testing/flood_http.h"
#include "video/paid_result.h"

using namespace kv;
using namespace std::chrono_literals;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

const std::string kModel = "fal-ai/kling-video/v2.1/standard/image-to-video";

json::Json input() { return json::Json{{"prompt", "кадр 3"}}; }

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

HttpClient client() { return http_client(10s).value(); }

// The paths this process flushes to disk while a SyncedPaths lives (through the fsync below).
std::mutex synced_m;
std::vector<std::string>* synced_now = nullptr;

struct SyncedPaths {
    std::vector<std::string> paths;
    SyncedPaths() {
        std::lock_guard lock(synced_m);
        synced_now = &paths;
    }
    ~SyncedPaths() {
        std::lock_guard lock(synced_m);
        synced_now = nullptr;
    }
    bool has(const fs::path& p) const {
        std::lock_guard lock(synced_m);
        return std::find(paths.begin(), paths.end(), p.string()) != paths.end();
    }
};

}  // namespace

// Stands between this test program and the C library's fsync, to see what is flushed; every call goes through.
extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    {
        std::lock_guard lock(synced_m);
        if (synced_now) {
            char target[4096];
            std::string link = "/proc/self/fd/" + std::to_string(fd);
            ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0) synced_now->emplace_back(target, static_cast<std::size_t>(n));
        }
    }
    return real(fd);
}

TEST(ClipError, Texts) {
    const std::pair<ClipError, std::string> rows[] = {
        {ClipError::no_fal_key(), "ключ fal.ai не задан — генерировать нечем"},
        {ClipError::no_shots(), "в сценарии нет кадров"},
        {ClipError::from_problems({"первая", "вторая"}), "сценарий не годится: — первая\n— вторая"},
        {ClipError::from(FalError::answer("x", 500)), "fal.ai ответил 500: x"},
        {ClipError::from(FalError::spend("бюджет исчерпан")), "бюджет исчерпан"},
        {ClipError::from(HttpError{HttpError::Timeout, "t"}), "сеть: сервер не ответил вовремя: t"},
        {ClipError::ffmpeg("причина неизвестна"), "ffmpeg не справился: причина неизвестна"},
        {ClipError::busy("/a/b"),
         "ролик уже снимается другим процессом (/a/b). Дождитесь конца той съёмки — вторая в тот же каталог стёрла "
         "бы её кадры"},
        {ClipError::other("съёмка отменена"), "съёмка отменена"},
        {ClipError::from(IoError::from_errno(ENOENT)), "файловая система: No such file or directory (os error 2)"},
    };
    for (const auto& [e, text] : rows) EXPECT_EQ(e.message(), text);
}

// A request id the service made up to forge a terminal line shows, when the request is taken up, as one line with
// its controls escaped.
TEST(ResumePaidRequest, APeersControlCharactersReachTheTerminalEscaped) {
    kv::testing::FalWorld w;
    const std::string forged(kv::testing::kForgedLine);
    kv::testing::FalScript script;
    script.submit = kv::testing::FakeResponse{
        .body = nlohmann::json{{"request_id", forged},
                               {"status_url", w.fal.base() + "/requests/x/status"},
                               {"response_url", w.fal.base() + "/requests/x"}}
                    .dump()};
    w.fal.script(kModel, script);
    fs::path marker = w.dir / "03.запрос";
    PaidWorkScope paid({"съёмка ролика «Кот»", std::nullopt, {}, {}});
    auto first = resume_paid_request(w.key, kModel, input(), "кадр 3", std::nullopt, marker);
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->request_id, forged);
    ::testing::internal::CaptureStdout();
    auto again = resume_paid_request(w.key, kModel, input(), "кадр 3", std::nullopt, marker);
    std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->request_id, forged);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(kv::testing::shows_forged_line_escaped(out)) << out;
}

// A marker naming a queued ticket of the same model takes that request up without paying; any other marker is
// replaced by a new request's id, with nothing after it.
TEST(ResumePaidRequest, TakesUpOnlyTheSameRequestOfTheSameModel) {
    kv::testing::FalWorld w;
    fs::path marker = w.dir / "03.запрос";
    // A thread that names no work pays nothing: it is never taken for the owner's own.
    auto unnamed = resume_paid_request(w.key, kModel, input(), "кадр 3", std::nullopt, marker);
    ASSERT_FALSE(unnamed);
    EXPECT_EQ(unnamed.error().message(), unnamed_paid_work_text("кадр 3"));
    EXPECT_TRUE(w.fal.submits().empty());
    EXPECT_FALSE(fs::exists(marker));

    PaidWorkScope paid({"съёмка ролика «Кот»", std::nullopt, {}, {}});
    auto first = resume_paid_request(w.key, kModel, input(), "кадр 3", std::nullopt, marker);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(slurp(marker), "req-1");
    EXPECT_EQ(first->source, SpendSource::video);
    EXPECT_EQ(first->usd, 0.28);

    spit(marker, "req-1\n");
    ::testing::internal::CaptureStdout();
    auto again = resume_paid_request(w.key, kModel, input(), "кадр 3", std::nullopt, marker);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "кадр 3: досматриваю оплаченный запрос req-1\n");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(w.fal.submits().size(), 1u);
    EXPECT_EQ(read_spend_journal(0).size(), 1u);

    auto other = resume_paid_request(w.key, "fal-ai/other", input(), "кадр 3", 0.5, marker);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->request_id, "req-2");
    EXPECT_EQ(slurp(marker), "req-2");
    EXPECT_EQ(w.fal.submits().size(), 2u);

    // A refused submit is the fal error unchanged.
    TaskBudgetScope budget("кадр", 0.01, 1);
    auto refused = resume_paid_request(w.key, kModel, input(), "кадр 3", std::nullopt, w.dir / "04.запрос");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ClipError::from(FalError::spend(TaskBudget::check(0.28).error())));
    EXPECT_FALSE(fs::exists(w.dir / "04.запрос"));

    // A marker that cannot be written leaves the request paid and its ticket queued.
    fs::path blocked = w.dir / "нет" / "05.запрос";
    TaskBudgetScope open("кадр", 10, 10);
    auto lost = resume_paid_request(w.key, kModel, input(), "кадр 5", std::nullopt, blocked);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind, ClipError::Kind::Fs);
    EXPECT_TRUE(fs::exists(queue_ticket_path("req-3")));
}

// A request file is proof of payment only inside the state folder's own request folders: a videos folder is shared
// by every state folder of the user and may lie inside one of them, so a request file there proves nothing.
TEST(PaidHere, ARequestFileProvesPaymentOnlyInTheStateFoldersOwnRequestFolders) {
    kv::testing::FalWorld w;
    struct Row {
        const char* name;
        fs::path marker;
        bool proof;
    } rows[] = {
        {"a guest work's step", w.state / "последняя-правка" / "10" / "задачи" / "1-000" / "01.запрос", true},
        {"a world's casting", w.state / "миры" / "Сказка" / "кастинг" / "Анна" / "портрет-1.запрос", true},
        {"a videos folder set inside the state folder", w.state / "video" / "Кот" / "дубли" / "01.запрос", false},
        {"beside the state folder's own files", w.state / "01.запрос", false},
        {"outside the state folder", w.dir / "video" / "01.запрос", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        spit(row.marker, "req-77");
        EXPECT_EQ(paid_here("req-77", row.marker), row.proof);
    }
    // A videos folder inside the state folder: a request file there naming a request not paid from here is refused
    // rather than paid again.
    const fs::path shared = w.state / "video" / "Кот" / "дубли" / "01.запрос";
    PaidWorkScope paid({"съёмка ролика «Кот»", std::nullopt, {}, {}});
    auto refused = resume_paid_request(w.key, kModel, input(), "дубль 1", std::nullopt, shared);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("оплачен не из этой папки состояния"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(w.fal.submits().empty());
}

TEST(DownloadFile, WritesThroughItsPartAndLeavesOnlyTheFile) {
    kv::testing::FalWorld w;
    fs::path clip = w.dir / "клип";
    fs::create_directories(clip);
    EXPECT_EQ(download_part_path(clip / "01.mp4"), clip / "01.mp4.часть");
    EXPECT_EQ(download_part_path(clip / "кадр"), clip / "кадр.tmp.часть");
    EXPECT_EQ(download_part_path(clip / "кадр.\xff"), clip / "кадр.tmp.часть");

    ASSERT_TRUE(download_file(client(), w.fal.file_url("a"), clip / "01.mp4"));
    EXPECT_EQ(slurp(clip / "01.mp4"), w.fal.picture());
    EXPECT_EQ(names_in(clip), std::vector<std::string>{"01.mp4"});

    auto missing = download_file(client(), w.fal.base() + "/nowhere", clip / "02.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "сеть: ответ 404 (не найдено)");
    EXPECT_EQ(names_in(clip), std::vector<std::string>{"01.mp4"});

    // A destination that cannot be replaced keeps its temporary file beside it.
    fs::create_directories(clip / "кадр" / "занято");
    auto blocked = download_file(client(), w.fal.file_url("b"), clip / "кадр");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ClipError::Kind::Fs);
    EXPECT_EQ(slurp(clip / "кадр.tmp.часть"), w.fal.picture());
}

// A result is streamed to its part file, so one larger than any answer the client keeps in memory still lands;
// the download's own limit still holds, and a file that cannot be written is the file system's fault.
TEST(DownloadFile, AResultStreamsToItsFileUnderTheDownloadLimit) {
    kv::testing::TempDir dir;
    HttpClientBuilder b;
    b.timeout = 120s;
    b.body_limit = 1ull << 20;
    b.download_limit = 16ull << 20;
    const HttpClient small_memory = HttpClient::build(b).value();

    kv::testing::FloodHttpServer result(kv::testing::Flood{.body_bytes = 4ull << 20, .declare_length = true});
    auto got = download_file(small_memory, result.url("/r.mp4"), dir / "01.mp4");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fs::file_size(dir / "01.mp4"), 4ull << 20);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"01.mp4"});

    kv::testing::FloodHttpServer flood(kv::testing::Flood{.body_bytes = 64ull << 20});
    auto refused = download_file(small_memory, flood.url("/r.mp4"), dir / "01.mp4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ClipError::network("ответ сервера больше 16 МБ — приём прерван"));
    EXPECT_EQ(fs::file_size(dir / "01.mp4"), 4ull << 20);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"01.mp4"});

    auto nowhere = download_file(small_memory, result.url("/r.mp4"), dir / "нет" / "02.mp4");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, ClipError::Kind::Fs);
    EXPECT_TRUE(nowhere.error().message().starts_with("файловая система: файла нет")) << nowhere.error().message();
}

// What names a paid result goes only once the file would survive a power cut: the download is flushed under its
// temporary name, renamed, and the folder flushed, all before download_file returns.
TEST(DownloadFile, TheFileAndItsFolderAreOnDiskWhenItReturns) {
    kv::testing::FalWorld w;
    fs::path clip = w.dir / "клип";
    fs::create_directories(clip);
    const fs::path real = fs::canonical(clip);
    SyncedPaths synced;
    ASSERT_TRUE(download_file(client(), w.fal.file_url("a"), clip / "01.mp4"));
    EXPECT_TRUE(synced.has(real / "01.mp4.часть"));
    EXPECT_TRUE(synced.has(real));
}

// In the keep form the link stays beside its file: a later start takes both as the result, fetching and paying
// nothing, until the caller drops the link; a link without its file is fetched again unpaid.
TEST(PaidResult, AKeptLinkAndItsFileAreTheResultUntilDropped) {
    kv::testing::FalWorld w;
    fs::path file = w.dir / "герои" / "Вера.jpg";
    fs::create_directories(file.parent_path());
    PaidWorkScope paid({"съёмка ролика «Кот»", std::nullopt, {}, {}});
    auto run = [&]() -> std::expected<std::string, ClipError> {
        auto started = start_paid_result(w.key, kModel, input(), "портрет", 0.03, file, PaidLink::keep);
        if (!started) return std::unexpected(started.error());
        return finish_paid_result(w.key, client(), *started);
    };
    auto first = run();
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, w.fal.file_url("req-1"));
    EXPECT_EQ(slurp(file), w.fal.picture());
    EXPECT_EQ(result_link_path(file), w.dir / "герои" / "Вера.ссылка");
    EXPECT_EQ(slurp(result_link_path(file)), *first);
    EXPECT_EQ(names_in(file.parent_path()), (std::vector<std::string>{"Вера.jpg", "Вера.ссылка"}));

    EXPECT_EQ(run().value(), *first);
    EXPECT_EQ(w.fal.file_fetches("req-1"), 1);
    fs::remove(file);
    EXPECT_EQ(run().value(), *first);
    EXPECT_EQ(w.fal.file_fetches("req-1"), 2);
    EXPECT_EQ(w.fal.submits().size(), 1u);

    drop_result_link(file);
    EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"Вера.jpg"});
    EXPECT_EQ(run().value(), w.fal.file_url("req-2"));
    EXPECT_EQ(w.fal.submits().size(), 2u);
}

TEST(FolderLock, SecondHolderInThisProcessIsBusy) {
    kv::testing::TempDir dir;
    fs::path folder = dir / "ролик";
    fs::create_directories(folder);
    auto held = busy_lock(folder, ".снимается", 0ms);
    ASSERT_TRUE(held) << held.error().message();

    auto now = try_clip_lock(folder);
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error(), ClipError::busy(folder.string()));
    std::expected<FolderLock, ClipError> waited = std::unexpected(ClipError::other(""));
    std::thread([&] { waited = busy_lock(folder, ".снимается", 30ms, 5ms); }).join();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().message(), ClipError::busy(folder.string()).message());
    EXPECT_EQ(waited.error().message().find(".снимается"), std::string::npos);

    // Another lock name in the same folder is another lock; a released one can be taken while waiting for it.
    EXPECT_TRUE(busy_lock(folder, ".рисуется", 0ms));
    std::thread release([&] {
        std::this_thread::sleep_for(20ms);
        held->release();
    });
    auto later = busy_lock(folder, ".снимается", 60s, 5ms);
    release.join();
    EXPECT_TRUE(later) << later.error().message();

    auto nowhere = try_clip_lock(dir / "нет");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error().kind, ClipError::Kind::Fs);
}

TEST(FolderLock, HolderInAnotherProcessIsBusy) {
    kv::testing::TempDir dir;
    fs::path lock = dir.path() / ".рисуется";
    int up[2], down[2];
    ASSERT_EQ(::pipe(up), 0);
    ASSERT_EQ(::pipe(down), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {  // only async-signal-safe calls here
        int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
        char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!::write(up[1], &c, 1);
        (void)!::read(down[0], &c, 1);
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(up[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    auto r = busy_lock(dir.path(), ".рисуется", 20ms, 5ms);
    EXPECT_FALSE(r);
    if (!r) {
        EXPECT_EQ(r.error(), ClipError::busy(dir.path().string()));
    }
    (void)!::write(down[1], &c, 1);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(busy_lock(dir.path(), ".рисуется", 0ms));
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
}

TEST(LockToken, EightHexDigitsThatChange) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        std::string t = lock_token("/клипы/a");
        ASSERT_EQ(t.size(), 8u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
        seen.insert(t);
    }
    EXPECT_GT(seen.size(), 1u);
}
