// Fuzz target of the IMAP client and the letter maker. The first byte picks the TLS path (bit 0: STARTTLS) and
// the size of the pieces the server's bytes arrive in; the rest is everything the server says after a fixed
// greeting, and also a letter's header block and text (split at the first blank line). No answer crashes the
// client, makes it read past its caps, keeps more letters than it asked for or puts the password into a failure;
// every letter is valid UTF-8 with a subject, one-line fields of at most 300 characters (and a mark of the cut), a
// snippet of at most 300, and the letters' lines of a prompt keep to their size. The rest is also read as a
// BODYSTRUCTURE value (a chosen section names a part of it) and as a text part in each transfer encoding, plain,
// flowed and HTML: every text valid UTF-8. The letters fetched are read by their structures, as the reader reads
// them, and by their texts alone.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "jobs/mail/imap.h"
#include "jobs/mail/letters.h"
#include "jobs/mail/text.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "imap: %s\n", what);
    std::abort();
}

constexpr std::string_view kPassword = "fuzz-password-7Q";

class MemoryStream final : public kv::jobs::imap::Stream {
public:
    MemoryStream(std::string server, std::size_t piece) : server_(std::move(server)), piece_(piece) {}
    kv::jobs::imap::Result<std::size_t> read(char* out, std::size_t size) override {
        std::size_t n = std::min({size, piece_, server_.size() - at_});
        std::copy_n(server_.data() + at_, n, out);
        at_ += n;
        return n;
    }
    kv::jobs::imap::Result<void> write(std::string_view bytes) override {
        written_ += bytes.size();
        return {};
    }
    kv::jobs::imap::Result<void> start_tls() override { return {}; }

private:
    std::string server_;
    std::size_t piece_;
    std::size_t at_ = 0;
    std::size_t written_ = 0;
};

void check(const kv::jobs::Letter& l) {
    for (const auto* s : {&l.from, &l.subject, &l.date, &l.snippet})
        if (!kv::text::is_valid_utf8(*s)) fail("a letter's text is not UTF-8");
    if (l.subject.empty()) fail("an empty subject");
    if (kv::text::char_count(l.snippet) > kv::jobs::kSnippetChars) fail("a snippet over 300 characters");
    for (const auto* s : {&l.from, &l.subject, &l.date}) {
        if (kv::text::char_count(*s) > kv::jobs::kLetterFieldChars + 1) fail("a field over 300 characters");
        if (s->find_first_of("\r\n") != std::string::npos) fail("a line break in a field");
    }
}

// The letters' lines in a prompt keep to their size, one counting line aside, and each stays one line.
void check_lines(const std::vector<kv::jobs::Letter>& letters) {
    std::size_t bytes = 0;
    auto lines = kv::jobs::mail_lines(letters);
    if (lines.size() > letters.size() + 1) fail("more lines than letters and the counting line");
    for (const std::string& line : lines) {
        if (line.find_first_of("\r\n") != std::string::npos) fail("a line break in a letter's line");
        bytes += line.size();
    }
    // The counting line ("…и ещё 25 писем") is the only one past the size.
    if (bytes > kv::jobs::kMaxMailBytes + 64) fail("the letters' lines over their size");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    using kv::jobs::imap::TlsMode;
    MemoryStream stream("* OK fuzz server ready\r\n" + std::string(rest), 1 + (control >> 1) % 64);
    auto mode = (control & 1) ? TlsMode::StartTls : TlsMode::Implicit;
    // The reader's own test of a part's first bytes, so that the further fetch of an empty one is taken too.
    auto shows = [](const kv::jobs::imap::BodyPart& part, std::string_view bytes, bool cut) {
        return !kv::text::trim(kv::jobs::part_text(kv::jobs::text_part(part), bytes, cut)).empty();
    };
    auto fetched = kv::jobs::imap::read_unseen(stream, mode, {"user", std::string(kPassword), "INBOX"}, shows);
    if (fetched) {
        // However many FETCH responses the server sends, only the letters asked for are kept.
        if (fetched->letters.size() > kv::jobs::imap::kMaxLetters) fail("more letters than were asked for");
        if (fetched->count < fetched->letters.size()) fail("fewer unseen than letters read");
        std::vector<kv::jobs::Letter> letters;
        for (const auto& m : fetched->letters) {
            if (m.header && m.header->size() > kv::jobs::imap::kMaxHeaderBytes) fail("a header over its bound");
            if (m.text && m.text->size() > kv::jobs::imap::kFetchedPartBytes + kv::jobs::imap::kFetchedMoreBytes)
                fail("a text over its bound");
            // The structure's road (the text part read as the structure describes it, the parts shown after a
            // short one) and the text's, which a letter without a structure takes.
            letters.push_back(kv::jobs::make_letter(m));
            check(letters.back());
            if (m.part) check(kv::jobs::make_letter(m.header, m.text));
        }
        check_lines(letters);
    } else if (fetched.error().find(kPassword) != std::string::npos && rest.find(kPassword) == std::string_view::npos) {
        fail("the password in a failure text");
    }
    if (auto body = kv::jobs::imap::body_structure(rest)) {
        if (auto text = kv::jobs::imap::text_section(*body)) {
            if (text->section.empty() || text->part.type != "text") fail("a text section that names no text part");
        }
    }
    static const char* const encodings[] = {"base64", "quoted-printable", "8bit", "x-uuencode"};
    kv::jobs::TextPart part;
    part.html = (control >> 1) & 1;
    part.encoding = encodings[(control >> 2) % 4];
    part.flowed = (control >> 4) & 1;
    part.delsp = (control >> 5) & 1;
    part.charset = (control >> 6) & 1 ? "windows-1251" : (control >> 7) & 1 ? "unicode-1-1-utf-7" : "";
    for (bool cut : {false, true})
        if (!kv::text::is_valid_utf8(kv::jobs::part_text(part, rest, cut))) fail("a part's text is not UTF-8");
    (void)kv::jobs::html_declared_charset(rest);

    auto blank = rest.find("\r\n\r\n");
    if (blank == std::string_view::npos) check(kv::jobs::make_letter(rest, std::nullopt));
    else check(kv::jobs::make_letter(rest.substr(0, blank + 4), rest.substr(blank + 4)));
    return 0;
}
