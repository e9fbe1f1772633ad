#include "linkrt/brain_hook.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/process.h"
#include "base/threads.h"
#include "brain/test_keys.h"
#include "fixture.h"
#include "link/channel.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::link;
using kv::linkrt::BrainHook;
using kv::linkrt::BrainHookOptions;
using kv::processing::MeetingSummary;
using kv::processing::PeerTranscription;
using kv::processing::RememberOutcome;
using kv::testing::TempDir;
using kv::testing::TestBrain;
using kv::testing::kBrainKey;
using kv::testing::kNodeKey;
using kv::testing::kNode;
using kv::testing::TestBrainOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

LinkChannelTimings quick() {
    LinkChannelTimings t;
    t.ping_every = 50ms;
    t.silence_limit = 5s;
    t.attempt_timeout = 10s;
    t.backoff_base = 50ms;
    t.backoff_cap = 200ms;
    return t;
}

fs::path bin(const char* name) { return kv::testing::bin_dir() / name; }
bool have_ffmpeg() { return process::find_program("ffmpeg", process::app_path()).has_value(); }

// One second of tone as a 16 kHz WAV file, made by the real ffmpeg.
bool tone_wav(const fs::path& out) {
    process::Command c("ffmpeg");
    for (std::string a : {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-ar", "16000"})
        c.arg(a);
    c.arg(out.string());
    auto r = process::run(std::move(c), 60s);
    return r && r->status.success();
}

// A test brain answering "transcribe" and "meeting.remember" as told, a channel to it over a queue folder, and
// the hook over that channel, its record in the fixture's state folder.
using Answers = std::map<std::string, std::string>;

struct Link {
    Runtime rt{RuntimeOptions{.workers = 2}};
    TempDir tmp;
    std::unique_ptr<TestBrain> brain;
    std::shared_ptr<LinkChannel> channel;
    TaskHandle loop;
    BrainHookOptions options;

    explicit Link(std::map<std::string, std::string> answers, bool connect = true, std::set<std::string> modes = {}) {
        TestBrainOptions o;
        o.answers = std::move(answers);
        o.modes = std::move(modes);
        brain = kv::linkrt::testing::start_brain(std::move(o));
        auto q = Queue::open(tmp / "queue");
        EXPECT_TRUE(q);
        channel = LinkChannel::make(std::move(*q), kNodeKey, kNode, kBrainKey.public_key(), quick());
        if (connect && brain) {
            EXPECT_TRUE(kv::linkrt::testing::connect_channel(channel, brain->link_port(), loop));
        }
        fs::create_directories(tmp / "state");
        options.state_dir = tmp / "state";
        options.ffmpeg = "ffmpeg";
        options.transcribe_wait = 20s;
        options.remember_wait = 20s;
    }
    // The loop ends before the runtime goes: one torn down with it would be left unfreed.
    ~Link() {
        loop.abort();
        block_on(loop.join());
    }

    BrainHook hook() {
        return BrainHook([c = channel] { return c; }, options);
    }
    fs::path record() const { return tmp / "state" / "уехало-на-мак.json"; }
    std::vector<std::string> recorded() const {
        auto text = kv::testing::slurp(record());
        return nlohmann::json::parse(text).get<std::vector<std::string>>();
    }
    std::size_t frames(const std::string& frame, const std::string& kind = {}) const {
        return brain->received(frame, kind).size();
    }
    std::vector<nlohmann::json> offers() const {
        std::vector<nlohmann::json> out;
        for (const auto& m : brain->received("offer")) out.push_back(m["artifact"]);
        return out;
    }
};

const std::string kSegments =
    R"({"segments": [{"start": 0.0, "end": 1.5, "speaker": "SPEAKER_00", "text": " Добрый день"}]})";

}  // namespace

TEST(SendCopy, NameBesideTheInput) {
    EXPECT_EQ(linkrt::send_copy_path("/m/x.16k.wav"), fs::path("/m/x.16k.отправка.mp3"));
    EXPECT_EQ(linkrt::send_copy_path("/m/meeting.mp3"), fs::path("/m/meeting.отправка.mp3"));
    EXPECT_EQ(linkrt::send_copy_path("/m/track"), fs::path("/m/track.отправка.mp3"));
}

TEST(SendCopy, RealEncodeOnceThenReused) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    TempDir tmp;
    fs::path input = tmp / "-mic.16k.wav";  // a name ffmpeg would read as an option if it came bare
    ASSERT_TRUE(tone_wav(input));
    auto copy = linkrt::encode_for_hand_off(input, "ffmpeg");
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, tmp / "-mic.16k.отправка.mp3");
    process::Command probe("ffprobe");
    for (std::string a : {"-v", "error", "-show_entries", "stream=codec_name,channels,sample_rate", "-of", "csv=p=0"})
        probe.arg(a);
    probe.arg(copy->string());
    auto seen = process::run(std::move(probe), 60s);
    ASSERT_TRUE(seen && seen->status.success());
    EXPECT_EQ(seen->out, "mp3,16000,1\n");

    // Present already: no ffmpeg runs, even a broken one, and even when the input changed since.
    kv::testing::spit(input, "changed");
    EXPECT_EQ(linkrt::encode_for_hand_off(input, bin("korvane-test-child")), copy);
    // A failing ffmpeg (exits 0, writes nothing) or a missing one: nothing.
    fs::path other = tmp / "system.16k.wav";
    kv::testing::spit(other, "x");
    EXPECT_FALSE(linkrt::encode_for_hand_off(other, bin("korvane-test-child")));
    EXPECT_FALSE(linkrt::encode_for_hand_off(other, tmp / "no-ffmpeg"));
}

TEST(SendCopy, AFailedOrKilledEncodeLeavesNoCopy) {
    TempDir tmp;
    fs::path input = tmp / "mic.16k.wav";
    kv::testing::spit(input, "RIFF");
    const fs::path copy = tmp / "mic.16k.отправка.mp3";
    const fs::path part = tmp / "mic.16k.отправка.mp3.часть";
    const fs::path fake = bin("korvane-fake-ffmpeg");
    // Each stand-in writes its output before it fails or hangs, as ffmpeg does.
    {
        SCOPED_TRACE("fails");
        kv::testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
        EXPECT_EQ(linkrt::encode_for_hand_off(input, fake), std::nullopt);
    }
    {
        SCOPED_TRACE("killed at its time limit");
        kv::testing::EnvGuard hang("KV_FAKE_FFMPEG_HANG", (tmp / "pid").string());
        EXPECT_EQ(linkrt::encode_for_hand_off(input, fake, 2000ms), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_FALSE(fs::exists(part));

    // A part left by a run that died with the program is never the copy: the next encode makes it afresh.
    kv::testing::spit(part, "half");
    {
        kv::testing::EnvGuard code("KV_FAKE_FFMPEG_EXIT", "1");
        EXPECT_EQ(linkrt::encode_for_hand_off(input, fake), std::nullopt);
        EXPECT_FALSE(fs::exists(part));
    }
    kv::testing::spit(part, "half");
    EXPECT_EQ(linkrt::encode_for_hand_off(input, fake), copy);
    EXPECT_EQ(kv::testing::slurp(copy), "fake output\n");
    EXPECT_FALSE(fs::exists(part));
}

TEST(HandOffRecord, NewestHundredThroughATemporarySibling) {
    TempDir tmp;
    fs::path rec = tmp / "уехало-на-мак.json";
    EXPECT_FALSE(linkrt::was_handed_off(rec, "a"));
    linkrt::forget_hand_off(rec, "a");  // nothing to read: nothing written
    EXPECT_FALSE(fs::exists(rec));
    for (int i = 0; i < 100; ++i) linkrt::mark_handed_off(rec, "h" + std::to_string(i));
    linkrt::mark_handed_off(rec, "h100");
    auto list = nlohmann::json::parse(kv::testing::slurp(rec)).get<std::vector<std::string>>();
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front(), "h1");
    EXPECT_EQ(list.back(), "h100");
    EXPECT_FALSE(linkrt::was_handed_off(rec, "h0"));
    EXPECT_TRUE(linkrt::was_handed_off(rec, "h50"));
    linkrt::forget_hand_off(rec, "h50");
    EXPECT_FALSE(linkrt::was_handed_off(rec, "h50"));
    EXPECT_EQ(kv::testing::slurp(rec).substr(0, 10), "[\n  \"h1\",\n");
    EXPECT_FALSE(fs::exists(tmp / "уехало-на-мак.json.tmp"));

    // A damaged record is an empty one; the next mark starts it afresh.
    kv::testing::spit(rec, R"(["h1", 2])");
    EXPECT_FALSE(linkrt::was_handed_off(rec, "h1"));
    linkrt::mark_handed_off(rec, "z");
    EXPECT_EQ(kv::testing::slurp(rec), "[\n  \"z\"\n]");
}

TEST(BrainHookTranscribe, TheAnswerTable) {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    using K = PeerTranscription::Kind;
    struct Row {
        std::string answer;
        K kind;
        bool kept;            // the record still holds the file afterwards
        std::string printed;  // on standard error
    };
    const std::vector<Row> rows = {
        {kSegments, K::Done, true, ""},
        {"не json", K::Queued, true, ""},
        {R"({"error": "в очереди"})", K::Queued, true, "мак не расшифровал: в очереди\n"},
        {R"({"error": "файла нет у мака"})", K::Queued, false, "мак не расшифровал: файла нет у мака\n"},
        {R"({"error": "нет whisper"})", K::Unsupported, true, "мак не расшифровал: нет whisper\n"},
        {R"({"error": "файла нет, и нет whisper"})", K::Unsupported, false,
         "мак не расшифровал: файла нет, и нет whisper\n"},
        {R"({"error": 7})", K::Failed, true, ""},
        {R"({"text": "привет"})", K::Failed, true, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.answer);
        Link link(Answers{{"transcribe", row.answer}});
        fs::path input = link.tmp / "mic.16k.wav";
        ASSERT_TRUE(tone_wav(input));
        ::testing::internal::CaptureStderr();
        PeerTranscription got = link.hook().transcribe(input);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.printed);
        EXPECT_EQ(got.kind, row.kind) << got.text;
        if (row.kind == K::Done) {
            EXPECT_EQ(got.segments, (std::vector<processing::Segment>{{0.0, 1.5, "SPEAKER_00", " Добрый день"}}));
        }
        if (row.kind == K::Failed) { EXPECT_TRUE(got.text.starts_with("missing field `segments`")) << got.text; }
        EXPECT_EQ(link.recorded().size(), row.kept ? 1u : 0u);
        auto offers = link.offers();
        ASSERT_EQ(offers.size(), 1u);
        std::string sha = offers[0]["sha256"];
        EXPECT_EQ(offers[0]["name"], sha.substr(0, 8) + "-mic.16k.отправка.mp3");
        EXPECT_EQ(link.brain->artifact(sha), kv::testing::slurp(link.tmp / "mic.16k.отправка.mp3"));
    }
}

TEST(BrainHookTranscribe, OfferedOnceAskedAgainOnTheRetry) {
    Link link(Answers{{"transcribe", R"({"error": "в очереди"})"}});
    link.options.ffmpeg = bin("korvane-test-child");  // writes no copy: the input itself goes
    fs::path input = link.tmp / "system.16k.wav";
    kv::testing::spit(input, std::string(1000, 'w'));
    BrainHook hook = link.hook();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(hook.transcribe(input).kind, PeerTranscription::Kind::Queued);
    EXPECT_EQ(hook.transcribe(input).kind, PeerTranscription::Kind::Queued);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(link.frames("deliver", "transcribe"), 2u);
    auto offers = link.offers();
    ASSERT_EQ(offers.size(), 1u);
    std::string sha = offers[0]["sha256"];
    EXPECT_EQ(offers[0]["name"], sha.substr(0, 8) + "-system.16k.wav");
    EXPECT_EQ(link.recorded(), std::vector<std::string>{sha});
    EXPECT_FALSE(fs::exists(link.tmp / "system.16k.отправка.mp3"));
}

TEST(BrainHookTranscribe, NoChannelNoLinkOrAPathThatCannotTravel) {
    Link link(Answers{}, /*connect=*/false);
    fs::path input = link.tmp / "mic.16k.wav";
    kv::testing::spit(input, "x");
    BrainHook none([] { return std::shared_ptr<LinkChannel>(); }, link.options);
    EXPECT_EQ(none.transcribe(input).kind, PeerTranscription::Kind::NoPeer);
    EXPECT_FALSE(fs::exists(link.tmp / "mic.16k.отправка.mp3"));  // nothing encoded

    fs::path odd = link.tmp / "mic\xFF.16k.wav";
    kv::testing::spit(odd, "x");
    EXPECT_EQ(link.hook().transcribe(odd).kind, PeerTranscription::Kind::Unsupported);
    EXPECT_FALSE(fs::exists(link.record()));

    // The brain away: the file and the request wait in the outbox, and the wait ends as Queued.
    link.options.ffmpeg = bin("korvane-test-child");
    link.options.transcribe_wait = 200ms;
    EXPECT_EQ(link.hook().transcribe(input).kind, PeerTranscription::Kind::Queued);
    auto items = block_on([](LinkChannel* c) -> Task<std::vector<std::string>> {
        auto q = co_await c->queue.lock();
        std::vector<std::string> kinds;
        for (const auto& i : q->items()) kinds.push_back(i.kind);
        co_return kinds;
    }(link.channel.get()));
    EXPECT_EQ(items, (std::vector<std::string>{"artifact.offer", "transcribe"}));
}

// The wait for the brain's answer ends when the worker is stopped (the application quits), not when its own limit
// runs out: the request stays in the outbox and the stage is taken up at the next start.
TEST(BrainHookTranscribe, TheStopOfTheWorkerEndsTheWaitForTheAnswer) {
    Link link(Answers{}, /*connect=*/false);
    fs::path input = link.tmp / "mic.16k.wav";
    kv::testing::spit(input, "x");
    link.options.ffmpeg = bin("korvane-test-child");
    link.options.transcribe_wait = std::chrono::minutes(1);
    auto queued = [&] {
        return block_on([](LinkChannel* c) -> Task<bool> {
            auto q = co_await c->queue.lock();
            for (const auto& i : q->items())
                if (i.kind == "transcribe") co_return true;
            co_return false;
        }(link.channel.get()));
    };
    StopFlag stop = make_stop_flag();
    std::atomic<bool> returned{false};
    bool in_time = false;
    std::thread raiser([&] {
        if (!kv::testing::eventually(queued, std::chrono::seconds(30))) return;
        stop->store(true);
        in_time = kv::testing::eventually([&] { return returned.load(); }, std::chrono::seconds(30));
    });
    StopScope scope(stop);
    PeerTranscription answer = link.hook().transcribe(input);
    returned.store(true);
    raiser.join();
    EXPECT_TRUE(in_time) << "the wait ran to its own limit";
    EXPECT_EQ(answer.kind, PeerTranscription::Kind::Queued);
    EXPECT_TRUE(queued());
}

TEST(BrainHookRemember, TheOutcomes) {
    const MeetingSummary meeting{"1741338300", 1741338300, "Смета", "# Смета\nГотово.", "[микрофон] Смета готова"};
    {
        Link link(Answers{{"meeting.remember", R"({"ok": true})"}});
        EXPECT_EQ(link.hook().remember(meeting), RememberOutcome::delivered());
        auto remembered = link.brain->received("deliver", "meeting.remember");
        EXPECT_FALSE(remembered.empty());
        for (const auto& m : remembered) {
            EXPECT_EQ(m["item"]["payload"]["title"], "Смета");
            EXPECT_EQ(m["item"]["payload"]["started_at"], 1741338300);
        }
        // A summary that cannot become JSON text is not handed over.
        MeetingSummary broken = meeting;
        broken.summary = "\xFF";
        EXPECT_EQ(link.hook().remember(broken), RememberOutcome::unreachable());
        EXPECT_EQ(link.frames("deliver", "meeting.remember"), 1u);
    }
    {
        Link link(Answers{{"meeting.remember", R"({"error": "память полна"})"}});
        EXPECT_EQ(link.hook().remember(meeting), RememberOutcome::refused("память полна"));
    }
    {
        Link link(Answers{{"meeting.remember", "не json"}});
        EXPECT_EQ(link.hook().remember(meeting), RememberOutcome::unreachable());
    }
    {
        Link link(Answers{});  // the brain takes the request and never answers
        link.options.remember_wait = 300ms;
        EXPECT_EQ(link.hook().remember(meeting), RememberOutcome::unreachable());
    }
    {
        Link link(Answers{{"meeting.remember", R"({"ok": true})"}}, /*connect=*/false);
        EXPECT_EQ(link.hook().remember(meeting), RememberOutcome::unreachable());
        BrainHook none([] { return std::shared_ptr<LinkChannel>(); }, link.options);
        EXPECT_EQ(none.remember(meeting), RememberOutcome::no_peer());
        // Not on line: nothing was queued for later.
        auto waiting = block_on([](LinkChannel* c) -> Task<std::size_t> {
            auto q = co_await c->queue.lock();
            co_return q->items().size();
        }(link.channel.get()));
        EXPECT_EQ(waiting, 0u);
    }
}
