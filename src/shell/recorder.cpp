#include "shell/recorder.h"

namespace kv {

namespace {

class RecorderView final : public RecorderService {
public:
    explicit RecorderView(std::shared_ptr<recorder::RecorderService> service) : service_(std::move(service)) {}

    fs::path folder() override { return service_->folder(); }
    json::Json status() override { return service_->status().to_json(); }
    json::Json recent_meetings() override {
        json::Json list = json::Json::array();
        for (const recorder::Meeting& m : service_->recent_meetings()) list.push_back(m.to_json());
        return list;
    }
    void record_now() override { service_->record_now(); }
    std::optional<json::Json> stop_recording() override {
        auto finished = service_->stop_recording();
        if (!finished) return std::nullopt;
        return finished->to_json();
    }
    void shutdown() override { service_->shutdown(); }
    std::expected<void, std::string> set_folder(fs::path folder) override { return service_->set_folder(folder); }
    std::expected<void, std::string> start_watching(LongThreads& threads) override {
        if (!service_->start_watching(recorder::make_system_probe(), threads))
            return std::unexpected("не создать поток наблюдения");
        return {};
    }

private:
    std::shared_ptr<recorder::RecorderService> service_;
};

}  // namespace

std::shared_ptr<RecorderService> make_recorder_service(fs::path inbox, CaptureConfig capture, recorder::RecorderEnv env) {
    return std::make_shared<RecorderView>(recorder::RecorderService::create(std::move(inbox), capture, std::move(env)));
}

}  // namespace kv
