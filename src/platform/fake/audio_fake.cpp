#include "platform/fake/audio_fake.h"

#include <pthread.h>

#include <thread>

namespace kv::platform::fake {

namespace {

std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

class FakeSilence final : public audio::SilenceStream {
public:
    explicit FakeSilence(FakeAudio* owner) : owner_(owner) {}
    audio::Result<void> fill() override {
        std::lock_guard lock(owner_->mutex_);
        if (owner_->silence_error_) return std::unexpected(*owner_->silence_error_);
        ++owner_->silence_fills_;
        owner_->cv_.notify_all();
        return {};
    }
    audio::Result<void> wait(std::chrono::milliseconds timeout) override {
        std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
        return {};
    }
    audio::Result<void> stop() override { return {}; }

private:
    FakeAudio* owner_;
};

void FakeAudio::set_devices(audio::Result<audio::Devices> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
}

void FakeAudio::script(audio::Direction direction, FakeTrack track) {
    std::lock_guard lock(mutex_);
    tracks_[direction] = std::move(track);
}

void FakeAudio::set_silence_error(std::optional<audio::Error> error) {
    std::lock_guard lock(mutex_);
    silence_error_ = std::move(error);
}

bool FakeAudio::wait_played(std::size_t streams, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return finished_streams_ >= streams; });
}

bool FakeAudio::wait_silence_fed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return silence_fills_ > 0; });
}

std::vector<std::string> FakeAudio::openers() const {
    std::lock_guard lock(mutex_);
    return openers_;
}

std::size_t FakeAudio::silence_fills() const {
    std::lock_guard lock(mutex_);
    return silence_fills_;
}

std::size_t FakeAudio::stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
}

void FakeAudio::played() {
    std::lock_guard lock(mutex_);
    ++finished_streams_;
    cv_.notify_all();
}

void FakeAudio::note_opener() { openers_.push_back(thread_name()); }

audio::Result<audio::Devices> FakeAudio::default_devices() {
    std::lock_guard lock(mutex_);
    return devices_;
}

audio::Result<std::unique_ptr<audio::CaptureStream>> FakeAudio::open_capture(audio::Direction direction,
                                                                             std::uint16_t channels, std::uint32_t) {
    std::lock_guard lock(mutex_);
    note_opener();
    FakeTrack track = tracks_[direction];
    if (track.open_error) return std::unexpected(*track.open_error);
    ++open_streams_;
    return std::unique_ptr<audio::CaptureStream>(new FakeCapture(std::move(track.steps), channels, this));
}

audio::Result<std::unique_ptr<audio::SilenceStream>> FakeAudio::open_silence(std::uint32_t) {
    std::lock_guard lock(mutex_);
    note_opener();
    return std::unique_ptr<audio::SilenceStream>(new FakeSilence(this));
}

FakeCapture::FakeCapture(std::vector<FakeStep> steps, std::uint16_t channels, FakeAudio* owner)
    : steps_(steps.begin(), steps.end()), frame_bytes_(std::size_t{channels} * 4), owner_(owner) {}

audio::Result<bool> FakeCapture::wait(std::chrono::milliseconds timeout) {
    if (!steps_.empty()) return true;
    if (!reported_) {
        reported_ = true;
        if (owner_) owner_->played();
    }
    std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(5)));
    return false;
}

audio::Result<audio::Packet> FakeCapture::read(std::string& out) {
    if (steps_.empty()) return audio::Packet{};
    FakeStep step = std::move(steps_.front());
    steps_.pop_front();
    if (auto* err = std::get_if<audio::Error>(&step)) {
        if (owner_ && !reported_) {
            reported_ = true;
            owner_->played();
        }
        return std::unexpected(*err);
    }
    auto& p = std::get<FakePacket>(step);
    out += p.bytes;
    return audio::Packet{p.position, p.bytes.size() / frame_bytes_};
}

audio::Result<void> FakeCapture::stop() {
    stopped_ = true;
    if (owner_) {
        std::lock_guard lock(owner_->mutex_);
        ++owner_->stops_;
    }
    return {};
}

}  // namespace kv::platform::fake
