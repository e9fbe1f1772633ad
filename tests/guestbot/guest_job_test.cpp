#include "guestbot/guest_job.h"

#include <thread>

#include <gtest/gtest.h>

#include "fal/fal_world.h"
#include "fal/fal.h"

using namespace kv;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

const std::string kPicSource = "data:image/png;base64,UElDVFVSRQ==";  // "PICTURE"
const std::string kClipSource = "data:video/mp4;base64,Q0xJUA==";     // "CLIP"

}  // namespace

TEST(GuestKey, MapsTheIdToOneFolderName) {
    struct Row {
        std::string id, key;
    };
    const Row rows[] = {
        {"123456", "123456"},
        {"-100200", "_100200"},
        {std::string(70, '7'), std::string(64, '7')},
        {"Жан", "___"},
        {"a/../b", "a____b"},
        {"", "неизвестный"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(guest_key(r.id), r.key);
    }
    kv::testing::FalWorld w;
    EXPECT_EQ(guest_work_folder("-5"), w.state / "последняя-правка" / "_5");
}

TEST(WorkIds, SecondsAndASharedCounter) {
    EXPECT_EQ(work_id(1700000000, 7), "1700000000-007");
    EXPECT_EQ(work_id(5, 1000), "5-000");
    EXPECT_EQ(work_id(5, 1999), "5-999");
    // Ids taken on different threads come from one counter: consecutive, never repeated.
    std::vector<std::string> ids(3);
    {
        std::vector<std::thread> ts;
        for (auto& id : ids) ts.emplace_back([&id] { id = next_work_id(); });
        for (auto& t : ts) t.join();
    }
    std::vector<int> tails;
    for (const auto& id : ids) tails.push_back(std::stoi(id.substr(id.find('-') + 1)));
    std::sort(tails.begin(), tails.end());
    EXPECT_EQ((tails[1] - tails[0] + 1000) % 1000, 1);
    EXPECT_EQ((tails[2] - tails[1] + 1000) % 1000, 1);
}

TEST(GuestFolder, RequestAndSourceFiles) {
    kv::testing::FalWorld w;
    fs::path folder = guest_work_folder("42");
    prepare_guest_folder("42", "сделай кота\n", kClipSource);
    EXPECT_EQ(slurp(folder / "просьба.txt"), "сделай кота\n");
    EXPECT_EQ(slurp(folder / "исходник.mp4"), "CLIP");
    prepare_guest_folder("42", "и картинку", kPicSource);
    EXPECT_EQ(slurp(folder / "исходник.jpg"), "PICTURE");
    // A work without a source drops the picture source only.
    prepare_guest_folder("42", "текст", std::nullopt);
    EXPECT_EQ(slurp(folder / "просьба.txt"), "текст");
    EXPECT_FALSE(fs::exists(folder / "исходник.jpg"));
    EXPECT_EQ(slurp(folder / "исходник.mp4"), "CLIP");
    // Sources that do not decode leave no file.
    prepare_guest_folder("42", "x", "data:image/jpeg;base64,@@@");
    prepare_guest_folder("42", "x", "no comma at all");
    EXPECT_FALSE(fs::exists(folder / "исходник.jpg"));
}

TEST(GuestRecord, ListsTheWorksPaidCallsInKeyOrder) {
    kv::testing::FalWorld w;
    auto previous = fal_outputs_begin();
    ASSERT_TRUE(fal_run(w.key, "fal-ai/flux/dev", json::Json{{"prompt", "a cat"}, {"seed", 7}}, SpendSource::images,
                        "картинка гостю", 0.25));
    ASSERT_TRUE(fal_run(w.key, "fal-ai/kling", json::Json{{"prompt", "  "}}, SpendSource::footage, "футаж гостю", 0.5));
    GuestWork work{"1700000000-003", "-7", "-7", GuestKind::Footage, "кот", kClipSource, "сломалось"};
    save_guest_job(GuestJobState::Failed, work);
    fal_outputs_take(std::move(previous));

    std::string text = slurp(guest_work_folder("-7") / "задачи" / "1700000000-003.json");
    ASSERT_FALSE(text.empty());
    EXPECT_NE(text.back(), '\n');
    auto v = json::parse(text).value();
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.members) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "at", "job", "состояние", "исходник", "промпты", "модели", "запросы",
                                              "семена", "usd", "беда", "владелец"}));
    auto j = json::to_json(v);
    EXPECT_EQ(j["job"], "футаж");
    EXPECT_EQ(j["состояние"], "failed");
    EXPECT_EQ(j["исходник"], "видео");
    EXPECT_EQ(j["промпты"], json::Json::array({"a cat"}));
    EXPECT_EQ(j["модели"], json::Json::array({"fal-ai/flux/dev", "fal-ai/kling"}));
    EXPECT_EQ(j["запросы"], json::Json::array({"req-1", "req-2"}));
    EXPECT_EQ(j["семена"], json::Json::array({7}));
    EXPECT_DOUBLE_EQ(j["usd"].get<double>(), 0.75);
    EXPECT_EQ(j["беда"], "сломалось");
    EXPECT_GT(j["at"].get<std::uint64_t>(), 1700000000u);
    EXPECT_NE(text.find("\n  \"id\": \"1700000000-003\",\n"), std::string::npos) << text;
}

TEST(GuestRecord, SourceWordsAndTheErrorOnlyWhenFailed) {
    kv::testing::FalWorld w;
    struct Row {
        std::optional<std::string> source;
        GuestJobState state;
        const char* word;
        bool error;
    };
    const Row rows[] = {
        {std::nullopt, GuestJobState::Ready, "нет", false},
        {"data:video/mp4;base64,AA==", GuestJobState::Delivered, "видео", false},
        {"data:image/png;base64,AA==", GuestJobState::DeliveryFailed, "картинка", true},
        {"data:vide", GuestJobState::Running, "картинка", false},
        {"data:video", GuestJobState::Queued, "видео", false},  // ten bytes: the shortest video
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.word);
        GuestWork work{"1-000", "1", "1", GuestKind::Text, "t", r.source, "беда"};
        auto j = guest_job_record(r.state, work);
        EXPECT_EQ(j["исходник"], r.word);
        EXPECT_EQ(j["состояние"], guest_job_state_text(r.state));
        EXPECT_EQ(j["беда"], r.error ? json::Json("беда") : json::Json(nullptr));
        EXPECT_EQ(j["промпты"], json::Json::array());
        EXPECT_EQ(j["семена"], json::Json::array());
        EXPECT_EQ(j["usd"], 0.0);
    }
}

TEST(GuestResults, TheNewerWinsAndThePictureOnATie) {
    kv::testing::FalWorld w;
    EXPECT_EQ(latest_guest_result("9"), std::nullopt);
    save_guest_result("9", "JPEG", "jpg");
    save_guest_result("9", "MP4", "mp4");
    fs::path folder = guest_work_folder("9");
    EXPECT_EQ(slurp(folder / "результат.jpg"), "JPEG");
    auto t = fs::last_write_time(folder / "результат.jpg");
    fs::last_write_time(folder / "результат.mp4", t + std::chrono::seconds(1));
    EXPECT_EQ(latest_guest_result("9"), folder / "результат.mp4");
    fs::last_write_time(folder / "результат.mp4", t - std::chrono::seconds(1));
    EXPECT_EQ(latest_guest_result("9"), folder / "результат.jpg");
    fs::last_write_time(folder / "результат.mp4", t);
    EXPECT_EQ(latest_guest_result("9"), folder / "результат.jpg");
    // Nanoseconds count: a clip written a moment later wins.
    fs::last_write_time(folder / "результат.mp4", t + std::chrono::nanoseconds(1000));
    EXPECT_EQ(latest_guest_result("9"), folder / "результат.mp4");
}

// A restarted process counts from 000 again: an id whose record is already there is passed over.
TEST(WorkIds, AnIdWhoseRecordExistsIsNeverTakenAgain) {
    kv::testing::FalWorld w;
    auto counter_from = [](std::uint64_t start) {
        return [n = start]() mutable { return n++; };
    };
    EXPECT_EQ(unused_work_id("10", 1700000000, counter_from(0)), "1700000000-000");
    spit(guest_job_path("10", "1700000000-000"), "{}");
    spit(guest_job_path("10", "1700000000-001"), "{}");
    EXPECT_EQ(unused_work_id("10", 1700000000, counter_from(0)), "1700000000-002");
    // Another guest's records are his own.
    EXPECT_EQ(unused_work_id("20", 1700000000, counter_from(0)), "1700000000-000");
    EXPECT_EQ(guest_job_path("10", "1-000"), w.state / "последняя-правка" / "10" / "задачи" / "1-000.json");
}
