// Fuzz target of the link's readers: frames and the records read from text. No input may crash a reader or
// make it throw, and whatever a reader accepts must write to a text that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/frame.h"
#include "link/records.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "link-frames: %s\n", what);
    std::abort();
}

void check_frame(std::string_view text) {
    auto frame = kv::link::Frame::from_text(text);
    if (!frame) return;
    std::string once;
    if (!frame->serialize(once)) fail("an accepted frame does not write");
    auto again = kv::link::Frame::from_text(once);
    if (!again) fail("a written frame does not read");
    if (!(*again == *frame)) fail("a written frame reads back different");
    std::string twice;
    if (!again->serialize(twice) || twice != once) fail("a frame's text is not stable");
}

template <class T>
void check_record(std::string_view text) {
    auto record = kv::link::from_text<T>(text);
    if (!record) return;
    auto written = kv::link::to_json(*record);
    if (!written) fail("an accepted record does not write");
    auto again = kv::link::from_text<T>(*written);
    if (!again) fail("a written record does not read");
    if (!(*again == *record)) fail("a written record reads back different");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    check_frame(text);
    check_record<kv::link::Device>(text);
    check_record<kv::link::Hello>(text);
    check_record<kv::link::Confirm>(text);
    check_record<kv::link::Item>(text);
    check_record<kv::link::Artifact>(text);
    check_record<kv::link::Reply>(text);
    check_record<kv::link::Outcome>(text);
    return 0;
}
