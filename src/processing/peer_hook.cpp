#include "processing/peer_hook.h"

namespace kv::processing {

json::Json MeetingSummary::to_json_value() const {
    json::Json j = json::Json::object();
    j["id"] = id;
    j["started_at"] = started_at;
    j["title"] = title ? json::Json(*title) : json::Json(nullptr);
    j["summary"] = summary;
    j["transcript"] = transcript;
    return j;
}

}  // namespace kv::processing
