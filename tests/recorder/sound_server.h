#pragma once
// The PulseAudio daemon of scripts/with-services (or PipeWire's server, through scripts/with-pipewire) as the
// tests that record on it use it: null sinks "spk" (the system sound) and "micsink", whose monitor feeds the
// source "mic", with tones played into them.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "platform/audio.h"

namespace kv::testing {

// A mono 16-bit WAV file of a sine tone.
inline std::string tone_wav(double freq, double seconds, double amplitude) {
    const std::uint32_t rate = 48000;
    const auto n = static_cast<std::uint32_t>(rate * seconds);
    std::string data(n * 2, '\0');
    for (std::uint32_t i = 0; i < n; ++i) {
        auto s = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * freq * i / rate)));
        std::memcpy(data.data() + i * 2, &s, 2);
    }
    auto u32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    return "RIFF" + u32(36 + n * 2) + "WAVEfmt " + u32(16) + u16(1) + u16(1) + u32(rate) + u32(rate * 2) + u16(2) +
           u16(16) + "data" + u32(n * 2) + data;
}

// pactl's standard output, empty when it failed.
inline std::string pactl(std::vector<std::string> args) {
    process::Command cmd("pactl");
    cmd.args = std::move(args);
    cmd.set_env("LC_ALL", "C");
    auto out = process::run(cmd, std::chrono::seconds(10));
    return out && out->status.success() ? out->out : std::string{};
}

// True once the server lists a playback stream of the process.
inline bool playing(pid_t pid) {
    return pactl({"list", "sink-inputs"}).find(fmt::format("application.process.id = \"{}\"", pid)) != std::string::npos;
}

// Why a test on the daemon cannot run here; none when it answers with the test devices as its defaults.
inline std::optional<std::string> test_daemon_missing() {
    auto devices = platform::audio::system_audio()->default_devices();
    if (!devices) return "no sound server answers (" + devices.error().text + ")";
    if (pactl({"get-default-sink"}) != "spk\n" || pactl({"get-default-source"}) != "mic\n")
        return "the sound server is not the test daemon (no default sink spk / source mic)";
    return std::nullopt;
}

// paplay of a file into a device; the tone ends when the handle is dropped.
inline std::expected<process::Child, process::ProcessError> play(const std::string& device, const std::string& file) {
    process::Command cmd("paplay");
    cmd.arg("--device=" + device).arg(file);
    return process::Child::spawn(cmd);
}

}  // namespace kv::testing
