// korvane-clip as a user runs it: a state folder, an answer file, the fake fal queue.
#include <atomic>

#include <gtest/gtest.h>

#include "base/process.h"
#include "clip_fixture.h"
#include "settings/config.h"
#include "settings/state_id.h"
#include "worlds/clip_world.h"

using namespace kv;
using namespace kv::testing;
namespace fs = std::filesystem;

namespace {

struct Program : ClipState {
    Program() {
        Config c = Config::defaults();
        c.data_dir = videos.parent_path();
        EXPECT_TRUE(save_config(c, state / "korvane.json"));
    }

    process::Command command(const std::string& answer, std::optional<std::string> world = std::nullopt) {
        const fs::path file = dir / fmt::format("ответ-{}.txt", ++answers);
        spit(file, answer);
        process::Command cmd((bin_dir() / "korvane-clip").string());
        cmd.arg(file.string());
        if (world) cmd.arg(*world);
        // The secrets are those of the state folder's file, never a keyring of the session; the defaults' data
        // folder lies in a home of the test's own.
        cmd.set_env("KORVANE_STATE_DIR", run_in.string()).set_env("KORVANE_FAL_QUEUE", fal.base());
        cmd.set_env("HOME", home.string());
        cmd.set_env("KORVANE_ELEVENLABS_URL", eleven.url("")).set_env("KORVANE_RUNTIME", ffmpeg.runtime.path().string());
        cmd.remove_env("DBUS_SESSION_BUS_ADDRESS");
        return cmd;
    }
    process::Output run(const std::string& answer, std::optional<std::string> world = std::nullopt) {
        auto out = process::run(command(answer, std::move(world)), std::chrono::minutes(3));
        EXPECT_TRUE(out) << out.error().message();
        return out ? *out : process::Output{};
    }
    int answers = 0;
    fs::path run_in = state;  // the state folder the program is run in
    fs::path home = dir / "дом";
};

std::string answer_with(const Script& s) {
    return "Вот сценарий ролика:\n```json\n" + json::to_pretty(to_json(s)).value() + "\n```\nУдачи!";
}

}  // namespace

// Each of these fails with its text as the last line, exit code 1, and no folder made or request sent. Settings
// that do not read stop it before the shoot (the defaults would shoot in another videos folder and pay for a cut-off
// shoot's takes again); a missing settings file is the defaults, and the shoot's own refusal comes.
TEST(ClipProgram, RefusalsBeforeAnyFolderOrPayment) {
    Program p;
    Script refused = clip_script();
    refused.shots[0].seconds = 2;
    enum class Settings { kept, cut, missing };
    struct Row {
        const char* name;
        std::string answer;
        bool key;
        Settings settings;
        std::string last_line;  // its start, where the settings' reason follows
    };
    const std::string settings = (p.state / "korvane.json").string();
    const std::string whole = slurp(settings);
    const Row rows[] = {
        {"no script", "Сценарий писать не буду\r\n{ нет", true, Settings::kept,
         "мозг не вернул сценарий. Ответ: Сценарий писать не буду"},
        {"gate", answer_with(refused), true, Settings::kept,
         "сценарий не годится: — кадр 1: 2 с — кадр идёт от трёх до десяти секунд: короче видеомодель не снимает, а "
         "один план дольше десяти зритель доматывает"},
        {"settings cut off by an edit", answer_with(clip_script()), true, Settings::cut,
         "файл настроек " + settings + " не читается ("},
        {"no key", answer_with(clip_script()), false, Settings::kept, "ключ fal.ai не задан — генерировать нечем"},
        {"no key, no settings file", answer_with(clip_script()), false, Settings::missing,
         "ключ fal.ai не задан — генерировать нечем"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        if (!r.key) spit(p.state / "secrets.env", "");
        if (r.settings == Settings::missing) fs::remove(settings);
        else spit(settings, r.settings == Settings::cut ? whole.substr(0, whole.size() / 2) : whole);
        process::Output out = p.run(r.answer);
        EXPECT_EQ(out.status.code, 1) << out.err;
        if (r.settings == Settings::cut) {
            EXPECT_TRUE(out.out.starts_with(r.last_line + "строка ")) << out.out;  // where, in our words
            EXPECT_TRUE(out.out.ends_with("): ролик не снят и ничего не оплачено — поправьте файл и запустите снова\n"))
                << out.out;
            EXPECT_EQ(std::count(out.out.begin(), out.out.end(), '\n'), 1) << out.out;
        } else {
            EXPECT_EQ(out.out, r.last_line + "\n");
        }
        EXPECT_FALSE(fs::exists(p.videos));
        EXPECT_FALSE(fs::exists(p.home / "Korvane"));
    }
    EXPECT_TRUE(p.fal.requests().empty());

    // A usage error is told apart from a failed shoot.
    process::Command bare((bin_dir() / "korvane-clip").string());
    auto usage = process::run(bare, std::chrono::seconds(30));
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->status.code, 2);
}

namespace {

const std::string kVideoModel = ShootModels{}.video_model;

// The finished clip of a fresh three-shot script of 3 s shots: vertical, its record, report and summary.
void expect_finished(const Program& p, const process::Output& out, const std::string& title) {
    const fs::path folder = p.clip_folder(title);
    const fs::path video = folder / "ролик.mp4";
    ASSERT_EQ(out.status.code, 0) << out.out << out.err;
    const std::string last = out.out.substr(out.out.rfind('\n', out.out.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with(fmt::format("ролик «{}»: 3 кадров, 9 с экранного времени, снято за ", title))) << last;
    EXPECT_NE(last.find(" с — " + video.string()), std::string::npos) << last;
    EXPECT_EQ(last.find("Собран, но не готов"), std::string::npos) << last;
    EXPECT_EQ(last.find("немым"), std::string::npos) << last;

    // Vertical, 30 frames a second, its three shots long, with the voice track under it.
    video_test::Probe info = video_test::probe(video);
    EXPECT_EQ(info.video_codec, "h264");
    EXPECT_EQ(info.pix_fmt, "yuv420p");
    EXPECT_EQ(info.width, 1080);
    EXPECT_EQ(info.height, 1920);
    EXPECT_EQ(info.rate, "30/1");
    EXPECT_EQ(info.audio_codec, "aac");
    EXPECT_NEAR(info.duration, 9.0, 0.2);
    Ход h = load_hod(folder).value();
    EXPECT_EQ(h.этап, ShootStage::Готово);
    EXPECT_TRUE(slurp(folder / "отчёт.md").starts_with(fmt::format("# {}\n\n", title)));
    EXPECT_TRUE(p.fal.submits().size() >= 6u);
}

bool takes_in_flight(const fs::path& clip) {
    for (const char* m : {"01.запрос", "02.запрос", "03.запрос"})
        if (!fs::exists(clip / "дубли" / m)) return false;
    return true;
}

// Any fragment or clip under its final name is a whole video; only a ".часть" may be cut off.
void expect_no_half_files(const fs::path& clip) {
    std::vector<fs::path> finals;
    for (const fs::path& d : {clip, clip / "кадры"})
        for (const auto& e : fs::directory_iterator(d))
            if (e.path().extension() == ".mp4") finals.push_back(e.path());
    for (const fs::path& f : finals) {
        SCOPED_TRACE(f.string());
        EXPECT_GT(video_test::probe(f).duration, 2.5);
    }
}

}  // namespace

// Killed while the fake holds its three takes: a second run is refused at once, the next one takes the three
// requests up without paying for them again and finishes the clip.
TEST(ClipProgram, AShootKilledWithItsTakesInFlightResumesThemUnpaid) {
    Program p;
    p.serve_takes();
    p.fal.hold(kVideoModel, true);
    std::atomic<int> polls{0};
    p.fal.on_status([&](const std::string&) { ++polls; });
    const std::string answer = answer_with(clip_script());
    const fs::path clip = p.clip_folder("Дверь");

    process::Command first = p.command(answer);
    first.capture = false;
    auto child = process::Child::spawn(first);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(eventually([&] { return takes_in_flight(clip); }, std::chrono::minutes(2)));
    const int seen = polls.load();
    ASSERT_TRUE(eventually([&] { return polls.load() > seen; }));
    EXPECT_EQ(p.take_submits(), 3u);

    process::Output busy = p.run(answer);
    EXPECT_EQ(busy.status.code, 1);
    EXPECT_TRUE(busy.out.starts_with("ролик уже снимается другим процессом (")) << busy.out;

    child->kill();
    p.fal.hold(kVideoModel, false);
    process::Output resumed = p.run(answer);
    EXPECT_EQ(p.take_submits(), 3u);
    EXPECT_NE(resumed.out.find("кадр 1 ролика «Дверь»: досматриваю оплаченный запрос"), std::string::npos) << resumed.out;
    EXPECT_NE(resumed.out.find("кадр 3 ролика «Дверь»: досматриваю оплаченный запрос"), std::string::npos);
    expect_finished(p, resumed, "Дверь");
    EXPECT_FALSE(fs::exists(clip / "старое"));
}

// Killed while ffmpeg renders the montage: nothing under a final name is cut off, and the next run finishes.
TEST(ClipProgram, AShootKilledInTheMontageLeavesNoHalfFile) {
    Program p;
    p.serve_takes();
    const std::string answer = answer_with(clip_script("Окно"));
    const fs::path clip = p.clip_folder("Окно");
    auto rendering = [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(clip / "кадры", ec))
            if (e.path().filename().string().ends_with(".часть")) return true;
        return false;
    };

    process::Command first = p.command(answer);
    first.capture = false;
    auto child = process::Child::spawn(first);
    ASSERT_TRUE(child) << child.error().message();
    ASSERT_TRUE(eventually(rendering, std::chrono::minutes(2)));
    child->kill();
    EXPECT_EQ(load_hod(clip).value().этап, ShootStage::Монтаж);
    EXPECT_FALSE(fs::exists(clip / "ролик.mp4"));
    expect_no_half_files(clip);
    const std::size_t paid = p.fal.submits().size();

    process::Output again = p.run(answer);
    expect_finished(p, again, "Окно");
    EXPECT_EQ(p.fal.submits().size(), paid);
    expect_no_half_files(clip);
}

// A copy's own job shoot begun by the version before records named their state folder (its record names none, the
// job's mark names the copy's id), cut off with its takes paid: korvane-clip run on the same script in the copy
// finishes it from those takes, submitting nothing, in its own folder and not in «Дверь (2)».
TEST(ClipProgram, ACopysOwnShootOfAnEarlierVersionFinishesFromItsTakes) {
    Program p;
    auto worlds = store_clip_worlds(p.worlds);
    const std::string original = state_folder_id().value();
    const fs::path copy = p.dir / "копия-состояния";
    fs::copy(p.state, copy, fs::copy_options::recursive);
    EnvGuard in_copy{"KORVANE_STATE_DIR", copy.string()};
    ASSERT_EQ(state_folder_identity().value().foreign, std::vector<std::string>{original});
    const std::size_t paid = cut_off_job_shoot(p, *worlds, answer_with(clip_script()));
    const fs::path clip = p.clip_folder("Дверь");
    Ход earlier = load_hod(clip).value();
    earlier.состояние.reset();
    ASSERT_TRUE(save_hod(clip, earlier));

    p.run_in = copy;
    process::Output out = p.run(answer_with(clip_script()));
    EXPECT_EQ(p.fal.submits().size(), paid);
    EXPECT_NE(out.out.find("кадр 3 ролика «Дверь»: досматриваю оплаченный запрос"), std::string::npos) << out.out;
    expect_finished(p, out, "Дверь");
    EXPECT_EQ(load_hod(clip).value().состояние, state_folder_id().value());
    EXPECT_FALSE(fs::exists(p.clip_folder("Дверь (2)")));
    EXPECT_FALSE(fs::exists(clip / "старое"));
}
