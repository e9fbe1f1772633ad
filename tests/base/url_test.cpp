#include "base/url.h"

#include <gtest/gtest.h>

using namespace kv::url;

TEST(Url, PercentAndFormEncodingOfAwkwardBytes) {
    struct Row {
        std::string in, strict, form;
    };
    const Row rows[] = {
        {"", "", ""},
        {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
        {"a b+c*", "a%20b%2Bc%2A", "a+b%2Bc*"},
        {"2026-08-12T02:00:00+00:00", "2026-08-12T02%3A00%3A00%2B00%3A00", "2026-08-12T02%3A00%3A00%2B00%3A00"},
        {"http://127.0.0.1:19180", "http%3A%2F%2F127.0.0.1%3A19180", "http%3A%2F%2F127.0.0.1%3A19180"},
        {"id/../x?y#z&=", "id%2F..%2Fx%3Fy%23z%26%3D", "id%2F..%2Fx%3Fy%23z%26%3D"},
        {"Встреча", "%D0%92%D1%81%D1%82%D1%80%D0%B5%D1%87%D0%B0", "%D0%92%D1%81%D1%82%D1%80%D0%B5%D1%87%D0%B0"},
        {std::string("\x00\x0f\xff", 3), "%00%0F%FF", "%00%0F%FF"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.in);
        EXPECT_EQ(percent_encode(r.in), r.strict);
        EXPECT_EQ(form_encode(r.in), r.form);
        EXPECT_EQ(percent_decode(r.strict, false), r.in);
        EXPECT_EQ(percent_decode(r.form, true), r.in);
    }
    // The set of kept bytes is the caller's.
    EXPECT_EQ(percent_encode("a/b c", ByteSet::alnum_and("/")), "a/b%20c");
}

TEST(Url, LenientDecodingAndFormFields) {
    EXPECT_EQ(percent_decode("%2f%2F%4", true), "//%4");
    EXPECT_EQ(percent_decode("%zz%%41+", true), "%zz%A ");
    EXPECT_EQ(percent_decode("a+b", false), "a+b");
    EXPECT_EQ(form_text({{"client_id", " spaced id "}, {"grant_type", "refresh_token"}}),
              "client_id=+spaced+id+&grant_type=refresh_token");
    FormFields back = read_form("a=1&flag&b=x%3Dy=z&&c=");
    EXPECT_EQ(back, (FormFields{{"a", "1"}, {"b", "x=y=z"}, {"c", ""}}));
    const FormFields awkward = {{"k y", " both ends "}, {"q", "\"quote\"\nline"}, {"ru", "пароль+&="}};
    EXPECT_EQ(read_form(form_text(awkward)), awkward);
}
