#include "platform/audio.h"

#include <gtest/gtest.h>

using kv::platform::audio::FrameAssembler;
using kv::platform::audio::Packet;

namespace {

// Fragments as a server hands them out: bytes, or a hole of so many bytes (empty text).
struct Fragment {
    std::string bytes;
    std::size_t hole = 0;
};

struct Out {
    std::uint64_t position, frames;
    std::string bytes;
    bool operator==(const Out&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Out& o) {
    return os << "{" << o.position << ", " << o.frames << ", \"" << o.bytes << "\"}";
}

}  // namespace

// Frames of 4 bytes ("abcd" is one frame).
TEST(FrameAssembler, CarriesSplitFramesAndMovesAheadOverHoles) {
    struct Case {
        const char* name;
        std::vector<Fragment> in;
        std::vector<Out> out;
    };
    const Case cases[] = {
        {"whole frames", {{"abcdefgh"}, {"ijkl"}}, {{0, 2, "abcdefgh"}, {2, 1, "ijkl"}}},
        {"a frame split over three fragments", {{"abcdef"}, {"g"}, {"hijkl"}},
         {{0, 1, "abcd"}, {1, 0, ""}, {1, 2, "efghijkl"}}},
        {"a hole moves the position", {{"abcd"}, {"", 8}, {"efgh"}}, {{0, 1, "abcd"}, {3, 0, ""}, {3, 1, "efgh"}}},
        {"a hole cuts a carried frame", {{"abcdef"}, {"", 6}, {"ijkl"}},
         {{0, 1, "abcd"}, {3, 0, ""}, {3, 1, "ijkl"}}},
        {"a hole that ends inside a frame", {{"", 2}, {"xxabcd"}}, {{1, 0, ""}, {1, 1, "abcd"}}},
        {"a leading hole", {{"", 400}, {"abcd"}}, {{100, 0, ""}, {100, 1, "abcd"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FrameAssembler a(4);
        std::vector<Out> got;
        for (const Fragment& f : c.in) {
            std::string bytes;
            Packet p = f.hole ? a.hole(f.hole) : a.data(f.bytes, bytes);
            got.push_back({p.position, p.frames, bytes});
        }
        EXPECT_EQ(got, c.out);
    }
}
