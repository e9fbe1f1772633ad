#include "telegram/fake_bot_api.h"

#include <string_view>

namespace kv::testing {

namespace {

// The value of a parameter in a header line: name="value".
std::optional<std::string> param(std::string_view line, std::string_view key) {
    std::string pat = std::string(key) + "=\"";
    auto at = line.find(pat);
    while (at != std::string_view::npos && at > 0 && line[at - 1] != ' ' && line[at - 1] != ';')
        at = line.find(pat, at + 1);
    if (at == std::string_view::npos) return std::nullopt;
    at += pat.size();
    auto end = line.find('"', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(line.substr(at, end - at));
}

}  // namespace

std::vector<UploadPart> multipart_parts(const RecordedRequest& r) {
    auto type = r.header("Content-Type");
    if (!type || !type->starts_with("multipart/form-data")) return {};
    auto b = type->find("boundary=");
    if (b == std::string::npos) return {};
    std::string boundary = type->substr(b + 9);
    if (boundary.size() >= 2 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
    const std::string delim = "--" + boundary;

    std::vector<UploadPart> parts;
    std::string_view body = r.body;
    auto at = body.find(delim);
    while (at != std::string_view::npos) {
        at += delim.size();
        if (body.substr(at, 2) == "--") break;
        at += 2;  // CRLF after the delimiter
        auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string_view::npos) break;
        std::string_view head = body.substr(at, head_end - at);
        auto next = body.find("\r\n" + delim, head_end + 4);
        if (next == std::string_view::npos) break;
        UploadPart p;
        p.bytes = std::string(body.substr(head_end + 4, next - head_end - 4));
        for (std::size_t pos = 0; pos <= head.size();) {
            auto eol = head.find("\r\n", pos);
            std::string_view line = head.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
            std::string lower(line);
            for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower.starts_with("content-disposition:")) {
                p.name = param(line, "name").value_or("");
                p.filename = param(line, "filename");
            } else if (lower.starts_with("content-type:")) {
                std::string_view v = line.substr(13);
                while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
                p.content_type = std::string(v);
            }
            if (eol == std::string_view::npos) break;
            pos = eol + 2;
        }
        parts.push_back(std::move(p));
        at = next + 2;
    }
    return parts;
}

FakeBotApi::FakeBotApi() {
    http_.set_default(FakeResponse{200, {{"Content-Type", "application/json"}}, R"({"ok":true,"result":{}})"});
}

void FakeBotApi::answer(int status, std::string body) {
    http_.enqueue(FakeResponse{status, {{"Content-Type", "application/json"}}, std::move(body)});
}

std::vector<BotCall> FakeBotApi::calls() const {
    std::vector<BotCall> out;
    for (const RecordedRequest& r : http_.requests()) {
        BotCall c;
        std::string_view path = r.path;
        if (path.starts_with("/bot")) {
            path.remove_prefix(4);
            auto slash = path.find('/');
            c.token = std::string(path.substr(0, slash));
            if (slash != std::string_view::npos) c.method = std::string(path.substr(slash + 1));
        }
        c.parts = multipart_parts(r);
        c.request = r;
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace kv::testing
