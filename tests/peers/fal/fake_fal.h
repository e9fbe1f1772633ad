#pragma once
// A stand-in fal queue service on loopback: submits, status polls, results and the produced files, scripted per
// model, every request recorded (method, path, Authorization, body). Produced files are a small JPEG picture or
// the bytes a script gives (a black frame, a clip).
//
// Addresses: POST /<model id> submits; GET /requests/<id>/status, GET /requests/<id> (the result), GET
// /files/<id>.jpg (or .mp4 for a scripted file of that type).
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_http.h"

namespace kv::testing {

struct FalScript {
    int pending = 0;  // status answers "IN_QUEUE" (the first) or "IN_PROGRESS" before the ending
    enum class End { Completed, Failed, NoStatus, ServerError, Hang } end = End::Completed;
    // What a completed request's result holds: the file under one of the five keys, or only a "detail".
    enum class Shape { Image, Images, Video, Videos, Url, Nothing } shape = Shape::Image;
    bool request_id = true;                // the submit answer names "request_id"
    bool response_url = true;              // and "response_url"
    std::optional<FakeResponse> submit;    // answers the submit instead of accepting it
    // The produced file's bytes (default: picture()); a video shape serves them as an MP4, else as a JPEG.
    std::optional<std::string> file;
    // Answers to the first status polls, in order, before the script's own (the pending ones, then the ending).
    std::vector<FakeResponse> status_faults;
    // Answers to the first result fetches, in order, before the result.
    std::vector<FakeResponse> result_faults;
    // Answers to the first fetches of the produced file, in order, before the file.
    std::vector<FakeResponse> file_faults;
    // Every fetch of the produced file answers this status after its faults (0: the file).
    int file_status = 0;
    // The base the submit answer names its status and result addresses on instead of the service's own (a queue
    // whose address changed since the request was paid).
    std::optional<std::string> queue_host;
    // The base the result names the produced file on instead of the service's own (a host that is gone).
    std::optional<std::string> file_host;
};

class FakeFalQueue {
public:
    FakeFalQueue();

    // The base address to put into KORVANE_FAL_QUEUE.
    std::string base() const;
    // Requests of that model follow the script; an unscripted model completes at once with an image.
    void script(const std::string& model, FalScript s);
    // The next request of that model follows this script instead, once (queued in order before the lasting one).
    void script_next(const std::string& model, FalScript s);
    // The submits received for that model, in order.
    std::vector<RecordedRequest> submits(const std::string& model) const;
    // Called on the server's thread with the request id as each status request arrives, before it is answered.
    void on_status(std::function<void(const std::string& request_id)> f);
    // While a model is held its requests answer "IN_PROGRESS" to every status poll.
    void hold(const std::string& model, bool held);
    // While a model's outage is on, every status poll (or every fetch of a produced file) of its requests answers
    // 503: a fault that outlasts any number of tries, until it is switched off.
    enum class Outage { None, Status, Files };
    void outage(const std::string& model, Outage what);
    // From now on the request's produced file answers with that status (the service no longer keeps it).
    void drop_file(const std::string& request_id, int status = 404);
    // GET requests of the request's produced file received so far.
    int file_fetches(const std::string& request_id) const;

    std::vector<RecordedRequest> requests() const { return http_.requests(); }
    // The submits received, in order.
    std::vector<RecordedRequest> submits() const;
    // The bytes a /files/ address serves unless its script names a file of its own.
    const std::string& picture() const { return jpeg_; }
    std::string file_url(const std::string& request_id, std::string_view ext = ".jpg") const;

private:
    FakeResponse answer(const RecordedRequest& r);

    struct Request {
        std::string model;
        int polls = 0;
        std::optional<FalScript> once;  // from script_next; else the model's lasting script at each answer
        int fetches = 0;
        int results = 0;  // result requests received
    };
    FalScript script_of(const Request& r) const;  // under m_

    std::map<std::string, bool> held_;
    std::map<std::string, Outage> outages_;
    std::map<std::string, int> dropped_;  // request id → the status its file answers
    mutable std::mutex m_;
    std::map<std::string, FalScript> scripts_;
    std::map<std::string, std::vector<FalScript>> next_;
    std::map<std::string, Request> requests_;
    std::function<void(const std::string&)> on_status_;
    int next_id_ = 1;
    std::string jpeg_;
    FakeHttpServer http_;  // last: its threads stop before the state above goes
};

// A picture of that size filled with one colour, encoded by GdkPixbuf ("jpeg" or "png").
std::string make_picture(int width, int height, const char* type = "jpeg", unsigned rgb = 0x3366cc);

}  // namespace kv::testing
