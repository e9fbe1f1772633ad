#include "fal/fake_fal.h"

#include <stdexcept>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <nlohmann/json.hpp>

namespace kv::testing {

namespace {

FakeResponse json_answer(const nlohmann::json& j, int status = 200) {
    FakeResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = j.dump();
    return r;
}

FakeResponse unavailable() {
    FakeResponse r;
    r.status = 503;
    r.body = R"({"detail":"upstream unavailable"})";
    return r;
}

FakeResponse not_found() {
    FakeResponse r;
    r.status = 404;
    r.body = R"({"detail":"Request not found"})";
    return r;
}

bool is_video(const FalScript& s) {
    return s.shape == FalScript::Shape::Video || s.shape == FalScript::Shape::Videos;
}

}  // namespace

std::string make_picture(int width, int height, const char* type, unsigned rgb) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (!pb) throw std::runtime_error("gdk_pixbuf_new failed");
    gdk_pixbuf_fill(pb, (static_cast<guint32>(rgb) << 8) | 0xff);
    gchar* buf = nullptr;
    gsize size = 0;
    GError* err = nullptr;
    gboolean ok = gdk_pixbuf_save_to_buffer(pb, &buf, &size, type, &err, nullptr);
    g_object_unref(pb);
    if (!ok) {
        std::string why = err ? err->message : "unknown";
        if (err) g_error_free(err);
        throw std::runtime_error("gdk_pixbuf_save_to_buffer: " + why);
    }
    std::string out(buf, size);
    g_free(buf);
    return out;
}

FakeFalQueue::FakeFalQueue() : jpeg_(make_picture(16, 16)) {
    http_.set_handler([this](const RecordedRequest& r) { return answer(r); });
}

std::string FakeFalQueue::base() const {
    std::string u = http_.url("/");
    u.pop_back();
    return u;
}

void FakeFalQueue::script(const std::string& model, FalScript s) {
    std::lock_guard lock(m_);
    scripts_[model] = std::move(s);
}

void FakeFalQueue::script_next(const std::string& model, FalScript s) {
    std::lock_guard lock(m_);
    next_[model].push_back(std::move(s));
}

FalScript FakeFalQueue::script_of(const Request& r) const {
    if (r.once) return *r.once;
    auto it = scripts_.find(r.model);
    return it != scripts_.end() ? it->second : FalScript{};
}

std::vector<RecordedRequest> FakeFalQueue::submits(const std::string& model) const {
    std::vector<RecordedRequest> out;
    for (auto& r : http_.requests())
        if (r.method == "POST" && r.path == "/" + model) out.push_back(r);
    return out;
}

void FakeFalQueue::on_status(std::function<void(const std::string&)> f) {
    std::lock_guard lock(m_);
    on_status_ = std::move(f);
}

void FakeFalQueue::hold(const std::string& model, bool held) {
    std::lock_guard lock(m_);
    held_[model] = held;
}

void FakeFalQueue::outage(const std::string& model, Outage what) {
    std::lock_guard lock(m_);
    outages_[model] = what;
}

void FakeFalQueue::drop_file(const std::string& request_id, int status) {
    std::lock_guard lock(m_);
    dropped_[request_id] = status;
}

int FakeFalQueue::file_fetches(const std::string& request_id) const {
    std::lock_guard lock(m_);
    auto it = requests_.find(request_id);
    return it == requests_.end() ? 0 : it->second.fetches;
}

std::vector<RecordedRequest> FakeFalQueue::submits() const {
    std::vector<RecordedRequest> out;
    for (auto& r : http_.requests())
        if (r.method == "POST") out.push_back(r);
    return out;
}

std::string FakeFalQueue::file_url(const std::string& request_id, std::string_view ext) const {
    return http_.url("/files/" + request_id + std::string(ext));
}

FakeResponse FakeFalQueue::answer(const RecordedRequest& r) {
    const std::string& path = r.path;
    if (r.method == "POST") {
        std::lock_guard lock(m_);
        std::string model = path.substr(1);
        FalScript s = scripts_.count(model) ? scripts_[model] : FalScript{};
        std::optional<FalScript> once;
        if (auto next = next_.find(model); next != next_.end() && !next->second.empty()) {
            s = next->second.front();
            once = s;
            next->second.erase(next->second.begin());
        }
        if (s.submit) return *s.submit;
        std::string id = "req-" + std::to_string(next_id_++);
        requests_[id] = Request{model, 0, once};
        auto at = [&](const std::string& p) { return s.queue_host ? *s.queue_host + p : http_.url(p); };
        nlohmann::json j = {{"status", "IN_QUEUE"}, {"status_url", at("/requests/" + id + "/status")}};
        if (s.request_id) j["request_id"] = id;
        if (s.response_url) j["response_url"] = at("/requests/" + id);
        return json_answer(j);
    }
    if (path.starts_with("/files/")) {
        std::string name = path.substr(std::string("/files/").size());
        std::string id = name.substr(0, name.rfind('.'));
        FakeResponse f;
        f.headers = {{"Content-Type", "image/jpeg"}};
        f.body = jpeg_;
        std::lock_guard lock(m_);
        auto it = requests_.find(id);
        if (it == requests_.end()) return f;  // an address made up by a test
        const int fetch = ++it->second.fetches;
        if (auto o = outages_.find(it->second.model); o != outages_.end() && o->second == Outage::Files)
            return unavailable();
        if (auto d = dropped_.find(id); d != dropped_.end()) {
            FakeResponse gone;
            gone.status = d->second;
            gone.body = R"({"detail":"File not found"})";
            return gone;
        }
        FalScript s = script_of(it->second);
        if (fetch <= static_cast<int>(s.file_faults.size())) return s.file_faults[fetch - 1];
        if (s.file_status != 0) {
            FakeResponse refused;
            refused.status = s.file_status;
            refused.body = R"({"detail":"Forbidden"})";
            return refused;
        }
        if (s.file) {
            if (is_video(s)) f.headers = {{"Content-Type", "video/mp4"}};
            f.body = *s.file;
        }
        return f;
    }
    if (!path.starts_with("/requests/")) return not_found();
    std::string rest = path.substr(std::string("/requests/").size());
    bool status = rest.ends_with("/status");
    std::string id = status ? rest.substr(0, rest.size() - std::string("/status").size()) : rest;

    std::function<void(const std::string&)> hook;
    FalScript s;
    int polls = 0;
    int results = 0;
    bool held = false;
    bool out = false;
    {
        std::lock_guard lock(m_);
        auto it = requests_.find(id);
        if (it == requests_.end()) return not_found();
        auto o = outages_.find(it->second.model);
        out = status && o != outages_.end() && o->second == Outage::Status;
        s = script_of(it->second);
        if (status) polls = ++it->second.polls;
        else results = ++it->second.results;
        held = held_.count(it->second.model) && held_[it->second.model];
        hook = on_status_;
    }
    if (status) {
        if (hook) hook(id);
        if (out) return unavailable();
        const int faults = static_cast<int>(s.status_faults.size());
        if (polls <= faults) return s.status_faults[polls - 1];
        polls -= faults;
        if (held) return json_answer({{"status", "IN_PROGRESS"}, {"queue_position", 0}});
        if (polls <= s.pending)
            return json_answer({{"status", polls == 1 ? "IN_QUEUE" : "IN_PROGRESS"}, {"queue_position", 0}});
        switch (s.end) {
            case FalScript::End::Completed: return json_answer({{"status", "COMPLETED"}});
            case FalScript::End::Failed: return json_answer({{"status", "FAILED"}, {"error", "out of memory"}});
            case FalScript::End::NoStatus: return json_answer({{"queue_position", 3}});
            case FalScript::End::ServerError: {
                FakeResponse e;
                e.status = 503;
                e.body = R"({"detail":"upstream unavailable"})";
                return e;
            }
            case FalScript::End::Hang: {
                FakeResponse h;
                h.hang = true;
                return h;
            }
        }
    }
    if (results <= static_cast<int>(s.result_faults.size())) return s.result_faults[results - 1];
    auto file_at = [&](std::string_view ext) {
        return s.file_host ? *s.file_host + "/files/" + id + std::string(ext) : file_url(id, ext);
    };
    nlohmann::json file = {{"url", file_at(".jpg")}, {"content_type", "image/jpeg"}};
    if (s.file && is_video(s)) file = {{"url", file_at(".mp4")}, {"content_type", "video/mp4"}};
    switch (s.shape) {
        case FalScript::Shape::Image: return json_answer({{"image", file}});
        case FalScript::Shape::Images: return json_answer({{"images", nlohmann::json::array({file})}});
        case FalScript::Shape::Video: return json_answer({{"video", file}});
        case FalScript::Shape::Videos: return json_answer({{"videos", nlohmann::json::array({file})}});
        case FalScript::Shape::Url: return json_answer(file);
        case FalScript::Shape::Nothing: break;
    }
    return json_answer({{"detail", nlohmann::json::array({{{"msg", "content_policy_violation"}}})}});
}

}  // namespace kv::testing
