#include "video/assembly.h"

#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "media.h"
#include "testing/syscall_trace.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::video_test;
using namespace std::chrono_literals;
using kv::testing::slurp;
using kv::testing::spit;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kEncode{"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p",
                                       "-an"};

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A path as strace shows it: every byte outside ASCII as a three-digit octal escape.
std::string traced(const std::string& path) {
    std::string out;
    for (unsigned char c : path) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("\\{:03o}", c);
    return out;
}

// The first frame of a video, decoded, as an MD5 line.
std::string frame_md5(const fs::path& video) {
    return run_tool("ffmpeg", {"-v", "error", "-i", video.string(), "-frames:v", "1", "-f", "md5", "-"}).out;
}

}  // namespace

TEST(TitleLayout, WrapsShrinksAndEscapes) {
    EXPECT_EQ(title_line_limit(52), 32u);
    EXPECT_EQ(title_line_limit(64), 26u);
    EXPECT_EQ(title_line_limit(48), 35u);
    EXPECT_EQ(title_line_limit(34), 50u);
    EXPECT_EQ(title_line_limit(2000), 8u);

    // Words are counted in characters, not bytes: 32 Cyrillic letters fit one line of size 52.
    // Characters are code points, and every Unicode blank separates words.
    std::string w15 = "абвгдеёжзийклмн";
    EXPECT_EQ(wrap_words(w15 + " " + w15 + "\u00a0x", 31), (std::vector<std::string>{w15 + " " + w15, "x"}));
    EXPECT_EQ(wrap_words(w15 + " " + w15, 30), (std::vector<std::string>{w15, w15}));

    struct Row {
        std::string title;
        bool advert;
        int size;
        std::size_t lines;
    };
    // Words of 11 letters: two fit a line of 32 characters, three one of 35.
    std::string w11 = "абвгдежзийк";
    auto words = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? " " : "") + w11;
        return out;
    };
    const Row rows[] = {
        {words(8), false, 48, 3},                 // 95 characters: four lines at 52, three at 48
        {words(6), false, 52, 3},
        {std::string(40, 'x'), false, 52, 1},     // a long word is never broken
        {words(30), false, 34, 8},                // at 34 the text is used however many lines it has
        {words(8), true, 48, 3},                  // the advert style starts at 64 and shrinks by 4
        {"  одно  ", false, 52, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.title);
        TitleLayout t = layout_title(r.title, r.advert);
        EXPECT_EQ(t.font_size, r.size);
        EXPECT_EQ(t.lines.size(), r.lines);
    }
    EXPECT_EQ(layout_title(words(8), false).lines.front(), words(3));

    EXPECT_EQ(escape_drawtext("50% off: it's here"), "50\\% off\\: it\u2019s here");
    EXPECT_EQ(escape_drawtext("a\\:b"), "a\\\\\\:b");

    EXPECT_EQ(drawtext_filter("Кофе: утро", false, std::nullopt),
              "drawtext=text='Кофе\\: утро':fontcolor=white:fontsize=52:line_spacing=12:box=1:boxcolor=black@0.55:"
              "boxborderw=22:x=(w-text_w)/2:y=h-th-160:expansion=none");
    std::string ad = drawtext_filter(words(8), true, fs::path("C:/Windows/Fonts/arial.ttf"));
    EXPECT_TRUE(ad.starts_with("drawtext=fontfile='C\\:/Windows/Fonts/arial.ttf':text='" + words(3) + "\n")) << ad;
    EXPECT_NE(ad.find(":fontsize=48:"), std::string::npos) << ad;
    EXPECT_NE(ad.find(":y=h-th-220:"), std::string::npos) << ad;
    EXPECT_EQ(std::count(ad.begin(), ad.end(), '\n'), 2);

    kv::testing::TempDir dir;
    spit(dir / "b.ttf", "");
    EXPECT_EQ(title_font({dir / "a.ttf", dir / "b.ttf"}), dir / "b.ttf");
    EXPECT_EQ(title_font({dir / "a.ttf"}), std::nullopt);
}

TEST(CaptionText, AdvertCallToActionElseCaption) {
    Script s;
    Shot normal;
    normal.caption = "  Утро  ";
    Shot blank;
    blank.caption = " \n ";
    Shot advert;
    advert.beat = Beat::Ad;
    advert.caption = "подпись";
    EXPECT_EQ(caption_text(s, normal), "Утро");
    EXPECT_EQ(caption_text(s, blank), std::nullopt);
    EXPECT_EQ(caption_text(s, advert), "подпись");  // no advert in the script
    s.ad = Ad{"кофе", "бодрит", "  Закажи сейчас ", Placement::End};
    EXPECT_EQ(caption_text(s, advert), "Закажи сейчас");
    EXPECT_EQ(caption_text(s, normal), "Утро");
    s.ad->cta = "   ";
    EXPECT_EQ(caption_text(s, advert), "подпись");
}

TEST(Ffmpeg, FailureIsTheLastErrorLine) {
    const std::pair<std::string, std::string> rows[] = {
        {"first line\n  Conversion failed!  \n", "Conversion failed!"},
        {"a\r\nb\r\n", "b"},
        {"only", "only"},
        {"", "причина неизвестна"},
        {"\xff\xfe broken\n", "\ufffd\ufffd broken"},
    };
    for (const auto& [err, line] : rows) EXPECT_EQ(ffmpeg_failure_line(err), line) << err;
}

// The exact argument lists, each render into its .часть file under the named format.
TEST(Ffmpeg, ArgumentListsOfTheRenders) {
    FakeFfmpeg fake;
    kv::testing::TempDir dir;
    fs::path take = dir / "дубли/01.mp4", fitted = dir / "кадры/01-формат.mp4", titled = dir / "кадры/01-титр.mp4";
    spit(take, "take");
    fs::create_directories(fitted.parent_path());

    ASSERT_TRUE(fit_fragment(take, 7, fitted));
    ASSERT_TRUE(burn_titles(fitted, "Привет", false, titled));
    auto joined = concat_clip({fitted, titled}, dir / "ролик.mp4");
    ASSERT_TRUE(joined) << joined.error().message();
    auto starts = fake.starts();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[0],
              concat({"-v", "error", "-y", "-i", take.string(), "-vf",
                      "scale=1080:1920:force_original_aspect_ratio=increase,         crop=1080:1920,fps=30,setsar=1,"
                      "tpad=stop_mode=clone:stop_duration=7",
                      "-t", "7"},
                     concat(kEncode, {"-f", "mp4", fitted.string() + ".часть"})));
    EXPECT_EQ(starts[1], concat({"-v", "error", "-y", "-i", fitted.string(), "-vf",
                                 drawtext_filter("Привет", false, title_font())},
                                concat(kEncode, {"-f", "mp4", titled.string() + ".часть"})));
    EXPECT_EQ(starts[2], (std::vector<std::string>{"-v", "error", "-y", "-f", "concat", "-safe", "0", "-i",
                                                   (dir / "кадры.txt").string(), "-c", "copy", "-f", "mp4",
                                                   (dir / "ролик.mp4").string() + ".часть"}));
    // What ffmpeg wrote is under the final names now; the list is gone.
    EXPECT_EQ(slurp(dir / "ролик.mp4"), "fake output\n");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"дубли", "кадры", "ролик.mp4"}));
    EXPECT_EQ(names_in(dir / "кадры"), (std::vector<std::string>{"01-титр.mp4", "01-формат.mp4"}));
}

// A render, a join and a one-part copy are on disk before they stand under their names, and their folder after:
// the shoot record says the clip is made as soon as these return.
TEST(Ffmpeg, RendersAndJoinsReachTheDiskBeforeTheirNames) {
    FakeFfmpeg fake;
    kv::testing::TempDir dir;
    fs::path frames = dir / "кадры", take = dir / "01.mp4";
    fs::path fitted = frames / "01-формат.mp4", titled = frames / "01-титр.mp4";
    fs::path joined = dir / "ролик.mp4", copied = dir / "один.mp4";
    spit(take, "take");
    fs::create_directories(frames);
    auto trace = kv::testing::SyscallTrace::start("fsync,rename,renameat,renameat2");
    if (!trace) GTEST_SKIP() << "strace cannot trace this process";
    ASSERT_TRUE(fit_fragment(take, 3, fitted));
    ASSERT_TRUE(burn_titles(fitted, "Титр", false, titled));
    ASSERT_TRUE(concat_clip({fitted, titled}, joined));
    ASSERT_TRUE(concat_clip({titled}, copied));
    std::vector<std::string> calls = trace->stop();

    std::string all;
    for (const std::string& c : calls) all += c + "\n";
    auto has = [](const std::string& line, std::initializer_list<std::string> parts) {
        return std::all_of(parts.begin(), parts.end(), [&](const std::string& p) { return line.find(p) != std::string::npos; });
    };
    auto first_from = [&](std::size_t from, std::initializer_list<std::string> parts) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (has(calls[i], parts)) return i;
        return SIZE_MAX;
    };
    for (const fs::path& out : {fitted, titled, joined, copied}) {
        SCOPED_TRACE(out.filename().string());
        std::string part = traced(out.string() + ".часть"), name = traced(out.string());
        std::size_t renamed = first_from(0, {"rename", "\"" + part + "\"", "\"" + name + "\""});
        ASSERT_NE(renamed, SIZE_MAX) << all;
        EXPECT_LT(first_from(0, {"fsync(", "<" + part + ">"}), renamed) << all;
        // The folder is flushed before anything else is moved into place.
        std::size_t folder = first_from(renamed, {"fsync(", "<" + traced(out.parent_path().string()) + ">"});
        EXPECT_LT(folder, first_from(renamed + 1, {"rename"})) << all;
    }
    EXPECT_EQ(slurp(copied), slurp(titled));
}

TEST(Ffmpeg, FailuresTimeOutAndAbsentProgram) {
    FakeFfmpeg fake;
    kv::testing::TempDir dir;
    fs::path out = dir / "01-формат.mp4";

    {
        kv::testing::EnvGuard err("KV_FAKE_FFMPEG_STDERR", "Input #0, mov\\nInvalid data found when processing input\\n");
        kv::testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
        auto r = fit_fragment(dir / "take.mp4", 3, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "ffmpeg не справился: Invalid data found when processing input");
        // The half file stays under its part name; nothing stands under the final one.
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"01-формат.mp4.часть"});
    }
    {
        kv::testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
        auto r = burn_titles(dir / "x.mp4", "т", false, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "ffmpeg не справился: причина неизвестна");
    }
    {
        kv::testing::EnvGuard hang("KV_FAKE_FFMPEG_HANG", (dir / "pid").string());
        auto old = ffmpeg_run_limit();
        set_ffmpeg_run_limit(300ms);
        auto r = fit_fragment(dir / "take.mp4", 3, out);
        set_ffmpeg_run_limit(old);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ClipError::Kind::Ffmpeg);
        EXPECT_NE(r.error().message().find("300 мс"), std::string::npos) << r.error().message();
        EXPECT_FALSE(fs::exists(out));
    }
    // A program that cannot be started is a failure of the file system, not of ffmpeg.
    fs::remove(fake.exe);
    fs::create_directories(fake.exe);
    auto r = fit_fragment(dir / "take.mp4", 3, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClipError::Kind::Fs) << r.error().message();
    EXPECT_FALSE(fs::exists(out));
}

// A render killed from outside while it writes leaves only its part file: a later step never takes a half
// fragment for a finished one.
TEST(Ffmpeg, KilledRenderLeavesOnlyItsPart) {
    FakeFfmpeg fake;
    kv::testing::TempDir dir;
    fs::path pid_file = dir / "pid";
    kv::testing::EnvGuard hang("KV_FAKE_FFMPEG_HANG", pid_file.string());
    fs::path clip = dir / "клип";
    fs::create_directories(clip);
    spit(clip / "ролик.mp4", "the clip as it was");
    spit(clip / "кадры/01.mp4", "part 1");
    spit(clip / "кадры/02.mp4", "part 2");

    std::thread killer([&] {
        ASSERT_TRUE(kv::testing::eventually([&] { return fs::exists(pid_file); }));
        ::kill(std::stoi(slurp(pid_file)), SIGKILL);
    });
    auto r = concat_clip({clip / "кадры/01.mp4", clip / "кадры/02.mp4"}, clip / "ролик.mp4");
    killer.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ClipError::Kind::Ffmpeg);
    EXPECT_EQ(slurp(clip / "ролик.mp4"), "the clip as it was");
    EXPECT_EQ(slurp(clip / "ролик.mp4.часть"), "fake output\n");
    EXPECT_EQ(names_in(clip), (std::vector<std::string>{"кадры", "ролик.mp4", "ролик.mp4.часть"}));
}

TEST(ConcatList, QuotesEveryApostrophe) {
    EXPECT_EQ(concat_list({"/v/a/01.mp4", "/v/Кот's/кадры/02-титр.mp4"}),
              "file '/v/a/01.mp4'\nfile '/v/Кот'\\''s/кадры/02-титр.mp4'");
    EXPECT_EQ(concat_list({}), "");
}

TEST(MediaDuration, FallsBackToTheFfmpegBanner) {
    const std::pair<std::string, std::optional<double>> rows[] = {
        {"  Duration: 00:00:07.52, start: 0.000000, bitrate: 1 kb/s", 7.52},
        {"Duration: 01:02:03.5", 3723.5},
        {"Duration: N/A, start: 0", std::nullopt},
        {"Duration: 02:03.5, start", std::nullopt},
        {"no duration here", std::nullopt},
    };
    for (const auto& [err, want] : rows) {
        SCOPED_TRACE(err);
        auto got = parse_ffmpeg_duration(err);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (want) { EXPECT_NEAR(*got, *want, 1e-9); }
    }

    // ffprobe answers N/A; ffmpeg's banner still tells the length, and the file is left as it was.
    FakeFfmpeg fake;
    kv::testing::TempDir dir;
    spit(dir / "a.mp3", "bytes");
    {
        kv::testing::EnvGuard err("KV_FAKE_FFMPEG_STDERR", "Input #0\\n  Duration: 00:00:07.52, start: 0.000000\\n");
        kv::testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
        EXPECT_EQ(media_duration(dir / "a.mp3"), 7.52);
    }
    EXPECT_EQ(slurp(dir / "a.mp3"), "bytes");
    EXPECT_EQ(media_duration(dir / "a.mp3"), std::nullopt);
    fs::remove(fake.exe);
    EXPECT_EQ(media_duration(dir / "a.mp3"), std::nullopt);
}

// The real programs on small takes; only the fit renders the full 1080 × 1920 frame.
class Assembly : public ::testing::Test {
protected:
    RealFfmpeg real;
    kv::testing::TempDir dir;
};

// A short take is padded with its last frame, a long one cut, a landscape one scaled to cover and cropped.
TEST_F(Assembly, FitGivesTheClipFrameAndTheShotLength) {
    make_take(dir / "short.mp4", 180, 320, 2);
    make_take(dir / "wide.mp4", 320, 180, 4, 25);
    ASSERT_TRUE(fit_fragment(dir / "short.mp4", 3, dir / "short-3.mp4"));
    ASSERT_TRUE(fit_fragment(dir / "wide.mp4", 3, dir / "wide-3.mp4"));
    for (const char* name : {"short-3.mp4", "wide-3.mp4"}) {
        SCOPED_TRACE(name);
        Probe p = probe(dir / name);
        EXPECT_EQ(p.video_codec, "h264");
        EXPECT_EQ(p.pix_fmt, "yuv420p");
        EXPECT_EQ(p.width, 1080);
        EXPECT_EQ(p.height, 1920);
        EXPECT_EQ(p.rate, "30/1");
        EXPECT_NEAR(p.duration, 3.0, 0.05);
        EXPECT_EQ(p.audio_codec, "");
    }
    auto measured = media_duration(dir / "short-3.mp4");
    ASSERT_TRUE(measured);
    EXPECT_NEAR(*measured, 3.0, 0.05);
}

// Every awkward character of a title is drawn as written (the apostrophe as the typographic one): the frame equals
// one drawn from a text file with nothing to escape, and differs from the frame without a title.
TEST_F(Assembly, TitlesWithFilterCharactersAreDrawnAsWritten) {
    make_take(dir / "take.mp4", 720, 1280, 1, 30);
    std::string title = "50% \\ скидка: it's , ; [ ]";
    ASSERT_EQ(layout_title(title, false).lines.size(), 1u);
    auto burnt = burn_titles(dir / "take.mp4", title, false, dir / "01-титр.mp4");
    ASSERT_TRUE(burnt) << burnt.error().message();

    spit(dir / "text.txt", "50% \\ скидка: it\u2019s , ; [ ]");
    auto font = title_font();
    std::string reference = "drawtext=" + (font ? "fontfile='" + font->string() + "':" : std::string()) +
                            "textfile='" + (dir / "text.txt").string() +
                            "':fontcolor=white:fontsize=52:line_spacing=12:box=1:boxcolor=black@0.55:boxborderw=22:"
                            "x=(w-text_w)/2:y=h-th-160:expansion=none";
    run_tool("ffmpeg", concat({"-v", "error", "-y", "-i", (dir / "take.mp4").string(), "-vf", reference},
                              concat(kEncode, {(dir / "reference.mp4").string()})));

    EXPECT_EQ(frame_md5(dir / "01-титр.mp4"), frame_md5(dir / "reference.mp4"));
    EXPECT_NE(frame_md5(dir / "01-титр.mp4"), frame_md5(dir / "take.mp4"));
    Probe p = probe(dir / "01-титр.mp4");
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_NEAR(p.duration, 1.0, 0.05);
    EXPECT_EQ(names_in(dir.path()),
              (std::vector<std::string>{"01-титр.mp4", "reference.mp4", "take.mp4", "text.txt"}));
}

// A clip titled «Кот's» beside a folder «Котs» is joined from its own fragments, and a single part is copied
// byte for byte without a list.
TEST_F(Assembly, ConcatJoinsTheListedPartsOfItsOwnFolder) {
    fs::path own = dir / "Кот's", other = dir / "Котs";
    make_take(dir / "three.mp4", 180, 320, 3, 30);
    make_take(dir / "one.mp4", 180, 320, 1, 30);
    for (const fs::path& clip : {own, other}) fs::create_directories(clip / "кадры");
    fs::copy_file(dir / "three.mp4", own / "кадры/01-формат.mp4");
    fs::copy_file(dir / "three.mp4", own / "кадры/02-формат.mp4");
    fs::copy_file(dir / "one.mp4", other / "кадры/01-формат.mp4");
    fs::copy_file(dir / "one.mp4", other / "кадры/02-формат.mp4");

    auto joined = concat_clip({own / "кадры/01-формат.mp4", own / "кадры/02-формат.mp4"}, own / "ролик.mp4");
    ASSERT_TRUE(joined) << joined.error().message();
    Probe p = probe(own / "ролик.mp4");
    EXPECT_NEAR(p.duration, 6.0, 0.1);
    EXPECT_EQ(p.video_codec, "h264");
    EXPECT_EQ(names_in(own), (std::vector<std::string>{"кадры", "ролик.mp4"}));

    // ffmpeg itself would leave out a part it cannot open and still report success.
    auto missing = concat_clip({own / "кадры/01-формат.mp4", own / "кадры/03-формат.mp4"}, own / "ролик.mp4");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "файловая система: нет части ролика " + (own / "кадры/03-формат.mp4").string());
    EXPECT_NEAR(probe(own / "ролик.mp4").duration, 6.0, 0.1);

    ASSERT_TRUE(concat_clip({other / "кадры/01-формат.mp4"}, other / "ролик.mp4"));
    EXPECT_EQ(slurp(other / "ролик.mp4"), slurp(dir / "one.mp4"));
    EXPECT_EQ(names_in(other), (std::vector<std::string>{"кадры", "ролик.mp4"}));
}
