#include "platform/audio.h"

namespace kv::platform::audio {

Packet FrameAssembler::data(std::string_view bytes, std::string& out) {
    // After a hole that ended inside a frame, the bytes up to the next frame start belong to that lost frame.
    if (carry_.empty()) {
        std::size_t skip = (frame_bytes_ - consumed_ % frame_bytes_) % frame_bytes_;
        skip = std::min(skip, bytes.size());
        consumed_ += skip;
        bytes.remove_prefix(skip);
    }
    Packet p{(consumed_ - carry_.size()) / frame_bytes_, 0};
    consumed_ += bytes.size();
    std::size_t total = carry_.size() + bytes.size();
    std::size_t whole = total - total % frame_bytes_;
    if (whole == 0) {
        carry_.append(bytes);
        return p;
    }
    std::size_t from_bytes = whole - carry_.size();
    out += carry_;
    out.append(bytes.substr(0, from_bytes));
    carry_.assign(bytes.substr(from_bytes));
    p.frames = whole / frame_bytes_;
    return p;
}

Packet FrameAssembler::hole(std::size_t bytes) {
    carry_.clear();
    consumed_ += bytes;
    return Packet{(consumed_ + frame_bytes_ - 1) / frame_bytes_, 0};
}

}  // namespace kv::platform::audio
