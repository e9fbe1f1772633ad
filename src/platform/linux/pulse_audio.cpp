// The sound server through libpulse: one pa_mainloop per thread that uses it, run in turns of at most 200 ms so
// a caller can always notice that it should stop.
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "platform/audio.h"

namespace kv::platform::audio {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTurn = 200ms;
// A server that does not answer within this is taken as absent.
constexpr auto kConnectTimeout = 2s;
// The length of one capture fragment: without it pipewire-pulse hands out fragments of two seconds.
constexpr pa_usec_t kFragmentUsec = 20 * PA_USEC_PER_MSEC;
// The output latency the keep-alive asks for: long, so it never drives the output harder than the user's own sound
// and the capture of the monitor do.
constexpr pa_usec_t kSilenceLatencyUsec = 1000 * PA_USEC_PER_MSEC;
// How much silence the server asks for at a time: the keep-alive wakes for it about twice a second, not once
// per fragment.
constexpr pa_usec_t kSilenceRefillUsec = 500 * PA_USEC_PER_MSEC;

Error failure(std::string text) { return Error{std::move(text)}; }

// libpulse's text of its error code, in English whatever the locale: pa_strerror answers in the user's language,
// and the texts are read further on by their words. A server address that does not read (an empty or mistyped
// PULSE_SERVER) is the user's own setting and is said in our words, naming where it is set.
std::string pulse_text(int code) {
    switch (code) {
        case PA_ERR_ACCESS: return "Access denied";
        case PA_ERR_INVALID: return "Invalid argument";
        case PA_ERR_NOENTITY: return "No such entity";
        case PA_ERR_CONNECTIONREFUSED: return "Connection refused";
        case PA_ERR_PROTOCOL: return "Protocol error";
        case PA_ERR_TIMEOUT: return "Timeout";
        case PA_ERR_CONNECTIONTERMINATED: return "Connection terminated";
        case PA_ERR_KILLED: return "Entity killed";
        case PA_ERR_INVALIDSERVER:
            return "адрес звукового сервера не читается — проверьте переменную PULSE_SERVER (пустая тоже не годится) "
                   "и строку default-server в client.conf";
        case PA_ERR_BADSTATE: return "Bad state";
        case PA_ERR_NODATA: return "No data";
        case PA_ERR_NOTSUPPORTED: return "Not supported";
        case PA_ERR_IO: return "Input/Output error";
        case PA_ERR_BUSY: return "Device or resource busy";
        default: return fmt::format("pulse error {}", code);
    }
}

#define KV_PULSE_TRY(expr)                                               \
    do {                                                                 \
        auto kv_pulse_r = (expr);                                        \
        if (!kv_pulse_r) return std::unexpected(kv_pulse_r.error());     \
    } while (0)

// A main loop with one context on it, connected to the server.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (context_) {
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        if (loop_) pa_mainloop_free(loop_);
    }

    Result<void> connect(Clock::time_point deadline) {
        loop_ = pa_mainloop_new();
        if (!loop_) return std::unexpected(failure("pa_mainloop_new не удался"));
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Korvane");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "ai.quobb.korvane");
        context_ = pa_context_new_with_proplist(pa_mainloop_get_api(loop_), "Korvane", props);
        pa_proplist_free(props);
        if (!context_) return std::unexpected(failure("pa_context_new не удался"));
        // Never start a server of our own: the user's session runs one, or there is none to record from.
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return std::unexpected(error());
        for (;;) {
            pa_context_state_t st = pa_context_get_state(context_);
            if (st == PA_CONTEXT_READY) return {};
            if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(error());
            if (Clock::now() >= deadline) return std::unexpected(failure(pulse_text(PA_ERR_TIMEOUT)));
            KV_PULSE_TRY(turn(deadline));
        }
    }

    // One turn of the loop, at most until the deadline and never longer than 200 ms.
    Result<void> turn(Clock::time_point deadline) {
        auto left = std::clamp(std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()),
                               std::chrono::microseconds(0), std::chrono::microseconds(kTurn));
        if (pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop_) < 0 ||
            pa_mainloop_dispatch(loop_) < 0)
            return std::unexpected(failure("главный цикл libpulse остановился"));
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return std::unexpected(error());
        return {};
    }

    // Runs the loop until the operation is done.
    Result<void> finish(pa_operation* op, Clock::time_point deadline) {
        if (!op) return std::unexpected(error());
        Result<void> r;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (Clock::now() >= deadline) {
                r = std::unexpected(failure(pulse_text(PA_ERR_TIMEOUT)));
                pa_operation_cancel(op);
                break;
            }
            r = turn(deadline);
            if (!r) break;
        }
        pa_operation_unref(op);
        return r;
    }

    // The context's last error in libpulse's words.
    Error error() const {
        int code = context_ ? pa_context_errno(context_) : PA_ERR_UNKNOWN;
        return failure(pulse_text(code ? code : PA_ERR_UNKNOWN));
    }

    pa_context* context() const { return context_; }

private:
    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
};

struct ServerNames {
    std::string sink;    // empty when the server has no default
    std::string source;
};

Result<ServerNames> server_names(Connection& c, Clock::time_point deadline) {
    ServerNames names;
    auto cb = [](pa_context*, const pa_server_info* info, void* data) {
        auto* n = static_cast<ServerNames*>(data);
        if (!info) return;
        if (info->default_sink_name) n->sink = info->default_sink_name;
        if (info->default_source_name) n->source = info->default_source_name;
    };
    KV_PULSE_TRY(c.finish(pa_context_get_server_info(c.context(), cb, &names), deadline));
    return names;
}

struct DeviceInfo {
    bool found = false;
    std::string description;
    std::uint32_t index = PA_INVALID_INDEX;
    bool hardware = false;
    std::string monitor;       // sink: its monitor source
    bool is_monitor = false;   // source: the monitor of a sink
};

Result<DeviceInfo> sink_info(Connection& c, const std::string& name, Clock::time_point deadline) {
    DeviceInfo d;
    auto cb = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
        auto* out = static_cast<DeviceInfo*>(data);
        if (eol || !info) return;
        out->found = true;
        if (info->description) out->description = info->description;
        out->index = info->index;
        out->hardware = (info->flags & PA_SINK_HARDWARE) != 0;
        if (info->monitor_source_name) out->monitor = info->monitor_source_name;
    };
    KV_PULSE_TRY(c.finish(pa_context_get_sink_info_by_name(c.context(), name.c_str(), cb, &d), deadline));
    return d;
}

Result<DeviceInfo> source_info(Connection& c, const std::string& name, Clock::time_point deadline) {
    DeviceInfo d;
    auto cb = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* out = static_cast<DeviceInfo*>(data);
        if (eol || !info) return;
        out->found = true;
        if (info->description) out->description = info->description;
        out->index = info->index;
        out->hardware = (info->flags & PA_SOURCE_HARDWARE) != 0;
        out->is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    };
    KV_PULSE_TRY(c.finish(pa_context_get_source_info_by_name(c.context(), name.c_str(), cb, &d), deadline));
    return d;
}

std::optional<std::string> named(const DeviceInfo& d) {
    if (!d.found || d.description.empty()) return std::nullopt;
    return d.description;
}

// A virtual output (no hardware behind it, a null sink) renders up to two seconds ahead and takes a lower latency
// only after that, so a capture of its monitor would see nothing, and lose what plays, for up to two seconds.
// Suspended and resumed, it renders afresh at the latency the capture asked for. That is done only while no other
// program plays to it or records from it, so nobody else meets the pause. A hardware output needs none of this:
// it rewinds when its latency drops.
void restart_unused_virtual_output(Connection& c, const std::string& sink, Clock::time_point deadline) {
    auto info = sink_info(c, sink, deadline);
    if (!info || !info->found || info->hardware) return;
    struct Users {
        std::uint32_t device;  // the sink, then its monitor
        std::string own_pid;
        bool others = false;
        void see(const pa_proplist* props) {
            const char* pid = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
            if (!pid || own_pid != pid) others = true;
        }
    } users{info->index, std::to_string(::getpid())};
    auto inputs = [](pa_context*, const pa_sink_input_info* in, int eol, void* data) {
        auto* u = static_cast<Users*>(data);
        if (!eol && in && in->sink == u->device) u->see(in->proplist);
    };
    if (!c.finish(pa_context_get_sink_input_info_list(c.context(), inputs, &users), deadline) || users.others) return;
    auto monitor = source_info(c, info->monitor, deadline);
    if (!monitor || !monitor->found) return;
    users.device = monitor->index;
    auto outputs = [](pa_context*, const pa_source_output_info* out, int eol, void* data) {
        auto* u = static_cast<Users*>(data);
        if (!eol && out && out->source == u->device) u->see(out->proplist);
    };
    if (!c.finish(pa_context_get_source_output_info_list(c.context(), outputs, &users), deadline) || users.others)
        return;
    if (c.finish(pa_context_suspend_sink_by_index(c.context(), info->index, 1, nullptr, nullptr), deadline))
        (void)c.finish(pa_context_suspend_sink_by_index(c.context(), info->index, 0, nullptr, nullptr), deadline);
}

pa_sample_spec float_spec(std::uint16_t channels, std::uint32_t rate) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = rate;
    spec.channels = static_cast<std::uint8_t>(channels);
    return spec;
}

// A stream on a connection, waited on until it is ready.
class Stream {
public:
    Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() {
        if (stream_) {
            if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
    }

    Result<void> create(Connection& c, const char* name, const pa_sample_spec& spec) {
        if (!pa_sample_spec_valid(&spec)) return std::unexpected(failure("формат звука не поддерживается"));
        pa_channel_map map;
        if (!pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT))
            return std::unexpected(failure("раскладка каналов не поддерживается"));
        stream_ = pa_stream_new(c.context(), name, &spec, &map);
        if (!stream_) return std::unexpected(c.error());
        return {};
    }

    Result<void> wait_ready(Connection& c, Clock::time_point deadline) {
        for (;;) {
            pa_stream_state_t st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) return {};
            if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(c.error());
            if (Clock::now() >= deadline) return std::unexpected(failure(pulse_text(PA_ERR_TIMEOUT)));
            KV_PULSE_TRY(c.turn(deadline));
        }
    }

    Result<void> check(Connection& c) const {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) return std::unexpected(c.error());
        return {};
    }

    Result<void> disconnect(Connection& c) {
        if (pa_stream_disconnect(stream_) < 0) return std::unexpected(c.error());
        return {};
    }

    pa_stream* get() const { return stream_; }

private:
    pa_stream* stream_ = nullptr;
};

class PulseCapture final : public CaptureStream {
public:
    explicit PulseCapture(std::size_t frame_bytes) : frames_(frame_bytes) {}

    Result<void> open(Direction direction, std::uint16_t channels, std::uint32_t rate) {
        auto deadline = Clock::now() + kConnectTimeout;
        KV_PULSE_TRY(conn_.connect(deadline));
        auto names = server_names(conn_, deadline);
        if (!names) return std::unexpected(names.error());
        std::string source;
        if (direction == Direction::output) {
            if (names->sink.empty()) return std::unexpected(failure("нет устройства вывода по умолчанию"));
            auto sink = sink_info(conn_, names->sink, deadline);
            if (!sink) return std::unexpected(sink.error());
            if (!sink->found || sink->monitor.empty())
                return std::unexpected(failure(fmt::format("у устройства вывода {} нет монитора", names->sink)));
            source = sink->monitor;
        } else {
            if (names->source.empty()) return std::unexpected(failure("нет устройства записи по умолчанию"));
            auto src = source_info(conn_, names->source, deadline);
            if (!src) return std::unexpected(src.error());
            if (!src->found) return std::unexpected(failure(fmt::format("устройство записи {} не найдено", names->source)));
            if (src->is_monitor) return std::unexpected(failure("микрофона нет: устройство записи по умолчанию — монитор вывода"));
            source = names->source;
        }
        pa_sample_spec spec = float_spec(channels, rate);
        KV_PULSE_TRY(stream_.create(conn_, direction == Direction::output ? "system" : "mic", spec));
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec));
        if (pa_stream_connect_record(stream_.get(), source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return std::unexpected(conn_.error());
        deadline = Clock::now() + kConnectTimeout;
        KV_PULSE_TRY(stream_.wait_ready(conn_, deadline));
        // The capture's latency is set now: a virtual output starts rendering at it at once.
        if (direction == Direction::output) restart_unused_virtual_output(conn_, names->sink, deadline);
        return {};
    }

    Result<bool> wait(std::chrono::milliseconds timeout) override {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            KV_PULSE_TRY(stream_.check(conn_));
            std::size_t ready = pa_stream_readable_size(stream_.get());
            if (ready == static_cast<std::size_t>(-1)) return std::unexpected(conn_.error());
            if (ready > 0) return true;
            if (Clock::now() >= deadline) return false;
            KV_PULSE_TRY(conn_.turn(deadline));
        }
    }

    Result<Packet> read(std::string& out) override {
        const void* data = nullptr;
        std::size_t bytes = 0;
        if (pa_stream_peek(stream_.get(), &data, &bytes) < 0) return std::unexpected(conn_.error());
        if (bytes == 0) return frames_.data({}, out);  // nothing queued: an empty packet where the stream stands
        Packet p = data ? frames_.data(std::string_view(static_cast<const char*>(data), bytes), out)
                        : frames_.hole(bytes);
        if (pa_stream_drop(stream_.get()) < 0) return std::unexpected(conn_.error());
        return p;
    }

    Result<void> stop() override { return stream_.disconnect(conn_); }

private:
    Connection conn_;
    Stream stream_;
    FrameAssembler frames_;
};

class PulseSilence final : public SilenceStream {
public:
    Result<void> open(std::uint32_t rate) {
        auto deadline = Clock::now() + kConnectTimeout;
        KV_PULSE_TRY(conn_.connect(deadline));
        pa_sample_spec spec = float_spec(2, rate);
        KV_PULSE_TRY(stream_.create(conn_, "keep-alive", spec));
        pa_buffer_attr attr{};
        attr.maxlength = attr.prebuf = attr.fragsize = static_cast<std::uint32_t>(-1);
        // Without PA_STREAM_ADJUST_LATENCY the server asks the output for tlength − 2 × minreq.
        attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kSilenceRefillUsec, &spec));
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kSilenceLatencyUsec + 2 * kSilenceRefillUsec, &spec));
        // The default output, whatever it is named.
        if (pa_stream_connect_playback(stream_.get(), nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
            return std::unexpected(conn_.error());
        return stream_.wait_ready(conn_, Clock::now() + kConnectTimeout);
    }

    Result<void> fill() override {
        KV_PULSE_TRY(stream_.check(conn_));
        std::size_t room = pa_stream_writable_size(stream_.get());
        if (room == static_cast<std::size_t>(-1)) return std::unexpected(conn_.error());
        room -= room % 8;
        if (room == 0) return {};
        if (zeros_.size() < room) zeros_.assign(room, '\0');
        if (pa_stream_write(stream_.get(), zeros_.data(), room, nullptr, 0, PA_SEEK_RELATIVE) < 0)
            return std::unexpected(conn_.error());
        return {};
    }

    Result<void> wait(std::chrono::milliseconds timeout) override {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            KV_PULSE_TRY(stream_.check(conn_));
            std::size_t room = pa_stream_writable_size(stream_.get());
            if (room == static_cast<std::size_t>(-1)) return std::unexpected(conn_.error());
            if (room >= 8 || Clock::now() >= deadline) return {};
            KV_PULSE_TRY(conn_.turn(deadline));
        }
    }

    Result<void> stop() override { return stream_.disconnect(conn_); }

private:
    Connection conn_;
    Stream stream_;
    std::string zeros_;
};

class PulseAudioSystem final : public AudioSystem {
public:
    Result<Devices> default_devices() override {
        auto deadline = Clock::now() + kConnectTimeout;
        Connection c;
        KV_PULSE_TRY(c.connect(deadline));
        auto names = server_names(c, deadline);
        if (!names) return std::unexpected(names.error());
        Devices d;
        if (!names->sink.empty()) {
            auto sink = sink_info(c, names->sink, deadline);
            if (!sink) return std::unexpected(sink.error());
            d.output = named(*sink);
        }
        if (!names->source.empty()) {
            auto src = source_info(c, names->source, deadline);
            if (!src) return std::unexpected(src.error());
            if (!src->is_monitor) d.input = named(*src);
        }
        return d;
    }

    Result<std::unique_ptr<CaptureStream>> open_capture(Direction direction, std::uint16_t channels,
                                                        std::uint32_t sample_rate) override {
        auto s = std::make_unique<PulseCapture>(static_cast<std::size_t>(channels) * 4);
        KV_PULSE_TRY(s->open(direction, channels, sample_rate));
        return std::unique_ptr<CaptureStream>(std::move(s));
    }

    Result<std::unique_ptr<SilenceStream>> open_silence(std::uint32_t sample_rate) override {
        auto s = std::make_unique<PulseSilence>();
        KV_PULSE_TRY(s->open(sample_rate));
        return std::unique_ptr<SilenceStream>(std::move(s));
    }
};

}  // namespace

namespace {

// The microphone users as one connection sees them; none when the connection fails on the way.
std::optional<std::vector<std::string>> users_on(Connection& c, Clock::time_point deadline) {
    std::set<std::uint32_t> monitors;
    auto source_cb = [](pa_context*, const pa_source_info* info, int eol, void* data) {
        if (eol || !info) return;
        if (info->monitor_of_sink != PA_INVALID_INDEX) static_cast<std::set<std::uint32_t>*>(data)->insert(info->index);
    };
    if (!c.finish(pa_context_get_source_info_list(c.context(), source_cb, &monitors), deadline)) return std::nullopt;
    struct Seen {
        const std::set<std::uint32_t>* monitors;
        std::vector<std::string> users;
    } seen{&monitors, {}};
    auto output_cb = [](pa_context*, const pa_source_output_info* info, int eol, void* data) {
        auto* s = static_cast<Seen*>(data);
        if (eol || !info || info->corked || info->client == PA_INVALID_INDEX || s->monitors->contains(info->source))
            return;
        if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY))
            s->users.emplace_back(binary);
    };
    if (!c.finish(pa_context_get_source_output_info_list(c.context(), output_cb, &seen), deadline)) return std::nullopt;
    return std::move(seen.users);
}

}  // namespace

std::vector<std::string> microphone_users(std::chrono::milliseconds limit) {
    MicrophoneWatch once(limit);
    return once.users();
}

struct MicrophoneWatch::State {
    std::chrono::milliseconds limit;
    std::unique_ptr<Connection> connection;
};

MicrophoneWatch::MicrophoneWatch(std::chrono::milliseconds limit) : state_(std::make_unique<State>(State{limit, {}})) {}
MicrophoneWatch::~MicrophoneWatch() = default;
MicrophoneWatch::MicrophoneWatch(MicrophoneWatch&&) noexcept = default;
MicrophoneWatch& MicrophoneWatch::operator=(MicrophoneWatch&&) noexcept = default;

std::vector<std::string> MicrophoneWatch::users() {
    const auto deadline = Clock::now() + state_->limit;
    if (!state_->connection) {
        auto c = std::make_unique<Connection>();
        if (!c->connect(deadline)) return {};
        state_->connection = std::move(c);
    }
    auto users = users_on(*state_->connection, deadline);
    // A lost or stuck connection is dropped; the next call makes a new one.
    if (!users) {
        state_->connection.reset();
        return {};
    }
    return std::move(*users);
}

std::shared_ptr<AudioSystem> system_audio() {
    static const std::shared_ptr<AudioSystem> audio = std::make_shared<PulseAudioSystem>();
    return audio;
}

}  // namespace kv::platform::audio
