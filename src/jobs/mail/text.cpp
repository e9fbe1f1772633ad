#include "jobs/mail/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <iconv.h>

#include <gmime/gmime.h>
#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>

#include <fmt/format.h>

#include "base/text.h"
#include "jobs/mail/imap.h"

namespace kv::jobs {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void init_mime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Valid UTF-8 as it is, anything else byte by byte as Latin-1: raw header bytes and words of unknown charsets.
std::string utf8_or_latin1(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The bytes without a UTF-8 sequence that starts near the end and lacks its last bytes.
std::string_view drop_cut_utf8(std::string_view s) {
    for (std::size_t back = 1; back <= 4 && back <= s.size(); ++back) {
        unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: its lead is further back
        std::size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? s.substr(0, s.size() - back) : s;
    }
    return s;
}

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// One word's base64 on its own: its padding ends it, and bits short of a byte are dropped.
std::string decode_b(std::string_view s) {
    std::string out;
    unsigned bits = 0, count = 0;
    for (char c : s) {
        if (c == '=') break;
        int v = base64_value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::string decode_q(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '_') {
            out += ' ';
        } else if (s[i] == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct EncodedWord {
    std::string charset;  // lower case, without an RFC 2231 language
    std::string bytes;    // the word's text with its B or Q encoding undone
    std::size_t length = 0;
};

// "=?charset?B?text?=" or "=?charset?Q?text?=" at the start of `s`. Neither part holds a blank or a "?", so
// each try ends at the next "?" and a value full of "=?" is still read in one pass.
std::optional<EncodedWord> encoded_word(std::string_view s) {
    constexpr std::string_view stops = "? \t\r\n";
    if (!s.starts_with("=?")) return std::nullopt;
    auto q1 = s.find_first_of(stops, 2);
    if (q1 == std::string_view::npos || s[q1] != '?' || q1 == 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?')
        return std::nullopt;
    std::string_view charset = s.substr(2, q1 - 2);
    char encoding = s[q1 + 1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q') return std::nullopt;
    auto start = q1 + 3;
    auto end = s.find_first_of(stops, start);
    if (end == std::string_view::npos || s[end] != '?' || end + 1 >= s.size() || s[end + 1] != '=')
        return std::nullopt;
    std::string_view payload = s.substr(start, end - start);
    charset = charset.substr(0, charset.find('*'));
    EncodedWord w;
    w.charset = text::ascii_lower(charset);
    w.bytes = encoding == 'B' || encoding == 'b' ? decode_b(payload) : decode_q(payload);
    w.length = end + 2;
    return w;
}

}  // namespace

namespace {

// The charset labels of the WHATWG Encoding Standard, for the names iconv does not know ("x-cp1251",
// "ks_c_5601-1987"), each with the iconv name of its encoding. Sorted by label.
using Label = CharsetLabel;

constexpr std::string_view kReplacement = "replacement";
constexpr std::string_view kUserDefined = "x-user-defined";

constexpr Label kLabels[] = {
    {"866", "IBM866"}, {"ansi_x3.4-1968", "CP1252"}, {"arabic", "ISO-8859-6"}, {"ascii", "CP1252"},
    {"asmo-708", "ISO-8859-6"}, {"big5", "BIG5-HKSCS"}, {"big5-hkscs", "BIG5-HKSCS"}, {"chinese", "GBK"},
    {"cn-big5", "BIG5-HKSCS"}, {"cp1250", "CP1250"}, {"cp1251", "CP1251"}, {"cp1252", "CP1252"},
    {"cp1253", "CP1253"}, {"cp1254", "CP1254"}, {"cp1255", "CP1255"}, {"cp1256", "CP1256"}, {"cp1257", "CP1257"},
    {"cp1258", "CP1258"}, {"cp819", "CP1252"}, {"cp866", "IBM866"}, {"csbig5", "BIG5-HKSCS"},
    {"cseuckr", "CP949"}, {"cseucpkdfmtjapanese", "EUC-JP"}, {"csgb2312", "GBK"}, {"csibm866", "IBM866"},
    {"csiso2022jp", "ISO-2022-JP"}, {"csiso2022kr", kReplacement}, {"csiso58gb231280", "GBK"},
    {"csiso88596e", "ISO-8859-6"}, {"csiso88596i", "ISO-8859-6"}, {"csiso88598e", "ISO-8859-8"},
    {"csiso88598i", "ISO-8859-8"}, {"csisolatin1", "CP1252"}, {"csisolatin2", "ISO-8859-2"},
    {"csisolatin3", "ISO-8859-3"}, {"csisolatin4", "ISO-8859-4"}, {"csisolatin5", "CP1254"},
    {"csisolatin6", "ISO-8859-10"}, {"csisolatin9", "ISO-8859-15"}, {"csisolatinarabic", "ISO-8859-6"},
    {"csisolatincyrillic", "ISO-8859-5"}, {"csisolatingreek", "ISO-8859-7"}, {"csisolatinhebrew", "ISO-8859-8"},
    {"cskoi8r", "KOI8-R"}, {"csksc56011987", "CP949"}, {"csmacintosh", "MACINTOSH"}, {"csshiftjis", "CP932"},
    {"csunicode", "UTF-16LE"}, {"cyrillic", "ISO-8859-5"}, {"dos-874", "CP874"}, {"ecma-114", "ISO-8859-6"},
    {"ecma-118", "ISO-8859-7"}, {"elot_928", "ISO-8859-7"}, {"euc-jp", "EUC-JP"}, {"euc-kr", "CP949"},
    {"gb18030", "GB18030"}, {"gb2312", "GBK"}, {"gb_2312", "GBK"}, {"gb_2312-80", "GBK"}, {"gbk", "GBK"},
    {"greek", "ISO-8859-7"}, {"greek8", "ISO-8859-7"}, {"hebrew", "ISO-8859-8"}, {"hz-gb-2312", kReplacement},
    {"ibm819", "CP1252"}, {"ibm866", "IBM866"}, {"iso-10646-ucs-2", "UTF-16LE"}, {"iso-2022-cn", kReplacement},
    {"iso-2022-cn-ext", kReplacement}, {"iso-2022-jp", "ISO-2022-JP"}, {"iso-2022-kr", kReplacement},
    {"iso-8859-1", "CP1252"}, {"iso-8859-10", "ISO-8859-10"}, {"iso-8859-11", "CP874"},
    {"iso-8859-13", "ISO-8859-13"}, {"iso-8859-14", "ISO-8859-14"}, {"iso-8859-15", "ISO-8859-15"},
    {"iso-8859-16", "ISO-8859-16"}, {"iso-8859-2", "ISO-8859-2"}, {"iso-8859-3", "ISO-8859-3"},
    {"iso-8859-4", "ISO-8859-4"}, {"iso-8859-5", "ISO-8859-5"}, {"iso-8859-6", "ISO-8859-6"},
    {"iso-8859-6-e", "ISO-8859-6"}, {"iso-8859-6-i", "ISO-8859-6"}, {"iso-8859-7", "ISO-8859-7"},
    {"iso-8859-8", "ISO-8859-8"}, {"iso-8859-8-e", "ISO-8859-8"}, {"iso-8859-8-i", "ISO-8859-8"},
    {"iso-8859-9", "CP1254"}, {"iso-ir-100", "CP1252"}, {"iso-ir-101", "ISO-8859-2"}, {"iso-ir-109", "ISO-8859-3"},
    {"iso-ir-110", "ISO-8859-4"}, {"iso-ir-126", "ISO-8859-7"}, {"iso-ir-127", "ISO-8859-6"},
    {"iso-ir-138", "ISO-8859-8"}, {"iso-ir-144", "ISO-8859-5"}, {"iso-ir-148", "CP1254"},
    {"iso-ir-149", "CP949"}, {"iso-ir-157", "ISO-8859-10"}, {"iso-ir-58", "GBK"}, {"iso8859-1", "CP1252"},
    {"iso8859-10", "ISO-8859-10"}, {"iso8859-11", "CP874"}, {"iso8859-13", "ISO-8859-13"},
    {"iso8859-14", "ISO-8859-14"}, {"iso8859-15", "ISO-8859-15"}, {"iso8859-2", "ISO-8859-2"},
    {"iso8859-3", "ISO-8859-3"}, {"iso8859-4", "ISO-8859-4"}, {"iso8859-5", "ISO-8859-5"},
    {"iso8859-6", "ISO-8859-6"}, {"iso8859-7", "ISO-8859-7"}, {"iso8859-8", "ISO-8859-8"}, {"iso8859-9", "CP1254"},
    {"iso88591", "CP1252"}, {"iso885910", "ISO-8859-10"}, {"iso885911", "CP874"}, {"iso885913", "ISO-8859-13"},
    {"iso885914", "ISO-8859-14"}, {"iso885915", "ISO-8859-15"}, {"iso88592", "ISO-8859-2"},
    {"iso88593", "ISO-8859-3"}, {"iso88594", "ISO-8859-4"}, {"iso88595", "ISO-8859-5"}, {"iso88596", "ISO-8859-6"},
    {"iso88597", "ISO-8859-7"}, {"iso88598", "ISO-8859-8"}, {"iso88599", "CP1254"}, {"iso_8859-1", "CP1252"},
    {"iso_8859-15", "ISO-8859-15"}, {"iso_8859-1:1987", "CP1252"}, {"iso_8859-2", "ISO-8859-2"},
    {"iso_8859-2:1987", "ISO-8859-2"}, {"iso_8859-3", "ISO-8859-3"}, {"iso_8859-3:1988", "ISO-8859-3"},
    {"iso_8859-4", "ISO-8859-4"}, {"iso_8859-4:1988", "ISO-8859-4"}, {"iso_8859-5", "ISO-8859-5"},
    {"iso_8859-5:1988", "ISO-8859-5"}, {"iso_8859-6", "ISO-8859-6"}, {"iso_8859-6:1987", "ISO-8859-6"},
    {"iso_8859-7", "ISO-8859-7"}, {"iso_8859-7:1987", "ISO-8859-7"}, {"iso_8859-8", "ISO-8859-8"},
    {"iso_8859-8:1988", "ISO-8859-8"}, {"iso_8859-9", "CP1254"}, {"iso_8859-9:1989", "CP1254"},
    {"koi", "KOI8-R"}, {"koi8", "KOI8-R"}, {"koi8-r", "KOI8-R"}, {"koi8-ru", "KOI8-U"}, {"koi8-u", "KOI8-U"},
    {"koi8_r", "KOI8-R"}, {"korean", "CP949"}, {"ks_c_5601-1987", "CP949"}, {"ks_c_5601-1989", "CP949"},
    {"ksc5601", "CP949"}, {"ksc_5601", "CP949"}, {"l1", "CP1252"}, {"l2", "ISO-8859-2"}, {"l3", "ISO-8859-3"},
    {"l4", "ISO-8859-4"}, {"l5", "CP1254"}, {"l6", "ISO-8859-10"}, {"l9", "ISO-8859-15"}, {"latin1", "CP1252"},
    {"latin2", "ISO-8859-2"}, {"latin3", "ISO-8859-3"}, {"latin4", "ISO-8859-4"}, {"latin5", "CP1254"},
    {"latin6", "ISO-8859-10"}, {"logical", "ISO-8859-8"}, {"mac", "MACINTOSH"}, {"macintosh", "MACINTOSH"},
    {"ms932", "CP932"}, {"ms_kanji", "CP932"}, {"replacement", kReplacement}, {"shift-jis", "CP932"},
    {"shift_jis", "CP932"}, {"sjis", "CP932"}, {"sun_eu_greek", "ISO-8859-7"}, {"tis-620", "CP874"},
    {"ucs-2", "UTF-16LE"}, {"unicode", "UTF-16LE"}, {"unicode-1-1-utf-8", "UTF-8"}, {"unicode11utf8", "UTF-8"},
    {"unicode20utf8", "UTF-8"}, {"unicodefeff", "UTF-16LE"}, {"unicodefffe", "UTF-16BE"}, {"us-ascii", "CP1252"},
    {"utf-16", "UTF-16LE"}, {"utf-16be", "UTF-16BE"}, {"utf-16le", "UTF-16LE"}, {"utf-8", "UTF-8"},
    {"utf8", "UTF-8"}, {"visual", "ISO-8859-8"}, {"windows-1250", "CP1250"}, {"windows-1251", "CP1251"},
    {"windows-1252", "CP1252"}, {"windows-1253", "CP1253"}, {"windows-1254", "CP1254"},
    {"windows-1255", "CP1255"}, {"windows-1256", "CP1256"}, {"windows-1257", "CP1257"},
    {"windows-1258", "CP1258"}, {"windows-31j", "CP932"}, {"windows-874", "CP874"}, {"windows-949", "CP949"},
    {"x-cp1250", "CP1250"}, {"x-cp1251", "CP1251"}, {"x-cp1252", "CP1252"}, {"x-cp1253", "CP1253"},
    {"x-cp1254", "CP1254"}, {"x-cp1255", "CP1255"}, {"x-cp1256", "CP1256"}, {"x-cp1257", "CP1257"},
    {"x-cp1258", "CP1258"}, {"x-euc-jp", "EUC-JP"}, {"x-gbk", "GBK"}, {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"x-mac-roman", "MACINTOSH"}, {"x-mac-ukrainian", "MAC-CYRILLIC"}, {"x-sjis", "CP932"},
    {"x-unicode20utf8", "UTF-8"}, {"x-user-defined", kUserDefined}, {"x-x-big5", "BIG5-HKSCS"},
};

static_assert(std::ranges::is_sorted(kLabels, {}, &Label::label));

}  // namespace

std::span<const CharsetLabel> charset_labels() { return kLabels; }

namespace {

// Names registered with IANA for charsets iconv reads under another of their names only (UTF-7's own
// "unicode-1-1-utf-7", the "cs" aliases), each with the name iconv knows. Sorted by name.
constexpr Label kRegisteredAliases[] = {
    {"csgb18030", "GB18030"}, {"csgbk", "GBK"}, {"cskoi8u", "KOI8-U"}, {"csunicode11utf7", "UTF-7"},
    {"csutf16", "UTF-16"}, {"csutf16be", "UTF-16BE"}, {"csutf16le", "UTF-16LE"}, {"csutf32", "UTF-32"},
    {"csutf32be", "UTF-32BE"}, {"csutf32le", "UTF-32LE"}, {"csutf7", "UTF-7"}, {"csutf7imap", "UTF-7-IMAP"},
    {"csutf8", "UTF-8"}, {"cswindows1250", "CP1250"}, {"cswindows1251", "CP1251"}, {"cswindows1252", "CP1252"},
    {"cswindows1253", "CP1253"}, {"cswindows1254", "CP1254"}, {"cswindows1255", "CP1255"},
    {"cswindows1256", "CP1256"}, {"cswindows1257", "CP1257"}, {"cswindows1258", "CP1258"},
    {"cswindows874", "CP874"}, {"unicode-1-1-utf-7", "UTF-7"},
};

static_assert(std::ranges::is_sorted(kRegisteredAliases, {}, &Label::label));

std::optional<std::string_view> find_label(std::span<const Label> table, std::string_view label) {
    auto at = std::lower_bound(table.begin(), table.end(), label,
                               [](const Label& l, std::string_view name) { return l.label < name; });
    if (at == table.end() || at->label != label) return std::nullopt;
    return at->iconv_name;
}

std::optional<std::string_view> whatwg_encoding(std::string_view label) { return find_label(kLabels, label); }

// What a decoder still holds once its input ended: glibc's windows-1255 and windows-1258 keep the last letter
// back for a mark that may follow it, and a stateful one may have a shift to end.
void flush(iconv_t cd, std::string& out) {
    std::array<char, 64> chunk;
    for (int round = 0; round < 4; ++round) {
        char* o = chunk.data();
        std::size_t o_left = chunk.size();
        std::size_t r = ::iconv(cd, nullptr, nullptr, &o, &o_left);
        out.append(chunk.data(), chunk.size() - o_left);
        if (r != static_cast<std::size_t>(-1) || errno != E2BIG) return;
    }
}

// The bytes through an open conversion, each byte it cannot take as U+FFFD, and what the decoder held back at
// the end.
std::string convert(iconv_t cd, std::string_view bytes, bool cut_end) {
    std::string out;
    std::array<char, 4096> chunk;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* o = chunk.data();
        std::size_t o_left = chunk.size();
        std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
        out.append(chunk.data(), chunk.size() - o_left);
        if (r != static_cast<std::size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        if (errno == EILSEQ && in_left > 0) {
            // No flush here: it would end a shift of a stateful decoder (iso-2022-jp) in mid-text. A letter held
            // back comes out after the replacement.
            out += "\uFFFD";
            ++in;
            --in_left;
            continue;
        }
        // EINVAL: the bytes end inside a character, after whatever the decoder holds.
        flush(cd, out);
        if (!cut_end) out += "\uFFFD";
        return out;
    }
    flush(cd, out);
    return out;
}

// The length of the sequence at `at`: its lead byte with the continuation bytes its form promises (forms longer
// than `max_form` bytes, and stray continuation bytes, are one byte each).
std::size_t utf8_piece(std::string_view s, std::size_t at, std::size_t max_form) {
    const unsigned char lead = static_cast<unsigned char>(s[at]);
    std::size_t form = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : lead < 0xFC ? 5
                       : lead < 0xFE ? 6 : 1;
    if (form > max_form) form = 1;
    std::size_t run = 1;
    while (run < form && at + run < s.size() && (static_cast<unsigned char>(s[at + run]) & 0xC0) == 0x80) ++run;
    return run;
}

// Each sequence that is no UTF-8 character as one U+FFFD: a lead byte with the continuation bytes its form
// promises, as iconv writes a code point no UTF-8 may hold (up to six bytes, or a surrogate's three).
std::string repaired_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t run = utf8_piece(s, at, 6);
        std::string_view piece = s.substr(at, run);
        if (text::is_valid_utf8(piece)) out += piece;
        else out += "\uFFFD";
        at += run;
    }
    return out;
}

// A charset name (lowered) whose bytes are read as UTF-8: none, UTF-8 itself, or ASCII.
bool reads_as_utf8(std::string_view name) {
    return name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii";
}

}  // namespace

std::optional<std::string> charset_to_utf8(std::string_view bytes, std::string_view charset, bool cut_end) {
    std::string name = text::ascii_lower(text::trim(charset));
    if (reads_as_utf8(name))
        return text::from_utf8_lossy(cut_end ? drop_cut_utf8(bytes) : bytes);
    // iconv first, which reads as Python's email package does; the Encoding Standard's labels and the registered
    // aliases for the names mailers use that it does not know. Never the MIME library's table: it keeps every name
    // it is asked for.
    iconv_t cd = ::iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        auto encoding = whatwg_encoding(name);
        if (!encoding) encoding = find_label(kRegisteredAliases, name);
        if (!encoding) return std::nullopt;
        if (*encoding == "UTF-8") return text::from_utf8_lossy(cut_end ? drop_cut_utf8(bytes) : bytes);
        if (*encoding == kReplacement) return bytes.empty() ? std::string() : std::string("\uFFFD");
        if (*encoding == kUserDefined) {
            std::string out;
            for (unsigned char c : bytes) text::append_utf8(out, c < 0x80 ? c : 0xF780 + (c - 0x80));
            return out;
        }
        cd = ::iconv_open("UTF-8", std::string(*encoding).c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    }
    std::string out = convert(cd, bytes, cut_end);
    ::iconv_close(cd);
    // iconv passes on what no UTF-8 may hold (code points past U+10FFFF from UCS-4, surrogates) for some
    // charsets and spellings of their names: nothing it gives is taken on trust.
    return text::is_valid_utf8(out) ? out : repaired_utf8(out);
}

namespace {

bool is_utf8_name(std::string_view charset) {
    const std::string name = text::ascii_lower(text::trim(charset));
    return name == "utf-8" || name == "utf8";
}

// Raw bytes in the charset decided for the header's raw bytes; undecided, UTF-8 where they are, else Latin-1.
std::string raw_header_bytes(std::string_view bytes, std::string_view charset) {
    // A word of ASCII is itself in every charset a header may be written in (not in UTF-7's reading of "+").
    const bool ascii = std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii || text::trim(charset).empty()) return utf8_or_latin1(bytes);
    if (is_utf8_name(charset)) return text::from_utf8_lossy(bytes);
    return charset_to_utf8(bytes, charset).value_or(utf8_or_latin1(bytes));
}

}  // namespace

std::string raw_header_charset(std::string_view header, std::string_view letter_charset) {
    // The sequences of the bytes above ASCII, cut as UTF-8 of at most four bytes: characters, and what is none; and
    // the words that hold them, which are all that is read in the charset.
    std::size_t valid = 0, invalid = 0;
    std::string words;
    for (std::size_t at = 0; at < header.size();) {
        std::size_t end = at;
        while (end < header.size() && !is_space(header[end])) ++end;
        std::string_view word = header.substr(at, end - at);
        if (std::any_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            words.append(word).push_back(' ');
        at = end < header.size() ? end + 1 : end;
    }
    for (std::size_t at = 0; at < header.size();) {
        const unsigned char lead = static_cast<unsigned char>(header[at]);
        if (lead < 0x80) {
            ++at;
            continue;
        }
        const std::size_t run = utf8_piece(header, at, 4);
        if (text::is_valid_utf8(header.substr(at, run))) ++valid;
        else ++invalid;
        at += run;
    }
    if (valid + invalid == 0) return {};
    // A subject cut inside its last letter, or one stray byte, among UTF-8 characters: a Cyrillic text in a
    // single-byte charset makes a valid sequence by chance at most now and then, never most of them.
    if (valid >= 2 * invalid) return "UTF-8";
    const std::string named = text::ascii_lower(text::trim(letter_charset));
    if (!reads_as_utf8(named)) {
        auto read = charset_to_utf8(words, named);
        if (read && read->find("\uFFFD") == std::string::npos && text::is_valid_utf8(*read)) return named;
    }
    return "ISO-8859-1";
}

std::string decode_header_text(std::string_view raw, std::string_view fallback) {
    std::string out;
    std::string plain;  // raw bytes not yet written
    std::string group_charset, group_bytes;
    bool in_group = false;
    std::string gap;  // white space after an encoded word, dropped when another word follows

    auto flush_group = [&] {
        if (!in_group) return;
        out += charset_to_utf8(group_bytes, group_charset).value_or(utf8_or_latin1(group_bytes));
        group_bytes.clear();
        in_group = false;
    };
    // Word by word, so that one stray byte does not turn the UTF-8 around it into Latin-1.
    auto flush_plain = [&] {
        std::size_t from = 0;
        while (from < plain.size()) {
            std::size_t to = from;
            if (is_space(plain[from])) {
                while (to < plain.size() && is_space(plain[to])) ++to;
                out.append(plain, from, to - from);
            } else {
                while (to < plain.size() && !is_space(plain[to])) ++to;
                out += raw_header_bytes(std::string_view(plain).substr(from, to - from), fallback);
            }
            from = to;
        }
        plain.clear();
    };

    std::size_t at = 0;
    while (at < raw.size()) {
        if (raw[at] == '=' && at + 1 < raw.size() && raw[at + 1] == '?') {
            if (auto w = encoded_word(raw.substr(at))) {
                // The gap since the last word, if any, goes: between two words it is no text.
                if (in_group && w->charset != group_charset) flush_group();
                if (!in_group) {
                    flush_plain();
                    group_charset = w->charset;
                    in_group = true;
                }
                gap.clear();
                group_bytes += w->bytes;
                at += w->length;
                continue;
            }
        }
        if (in_group && is_space(raw[at])) {
            gap += raw[at++];
            continue;
        }
        if (in_group) {
            flush_group();
            plain += gap;
            gap.clear();
        }
        plain += raw[at++];
    }
    flush_group();
    plain = gap + plain;
    flush_plain();
    // A NUL (a raw one, or one decoded from "=00") has no place in a line of text.
    std::erase(out, '\0');
    return out;
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Character references, as the HTML standard reads them in text.

struct Entity {
    std::string_view name;  // with its ";", or one of the legacy names read without it
    std::string_view text;
};

constexpr Entity kEntities[] = {
#include "jobs/mail/entities.inc"
};

static_assert(std::ranges::is_sorted(kEntities, {}, &Entity::name));

constexpr std::size_t kLongestEntity = 32;

const Entity* find_entity(std::string_view name) {
    auto at = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                               [](const Entity& e, std::string_view n) { return e.name < n; });
    return at != std::end(kEntities) && at->name == name ? at : nullptr;
}

// The standard's replacements for the numbers of the C1 controls, which mailers meant as windows-1252.
constexpr char32_t kC1[32] = {0x20AC, 0x81, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                              0x2039, 0x0152, 0x8D, 0x017D, 0x8F, 0x90, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                              0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D, 0x017E, 0x0178};

// The character a numeric reference stands for, or none for one that shows nothing (a control, a
// noncharacter).
std::optional<char32_t> numeric_reference(unsigned long n) {
    if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return U'\uFFFD';
    if (n >= 0x80 && n <= 0x9F) n = kC1[n - 0x80];
    if (n == 0x0D) return U'\r';
    if ((n < 0x20 && n != 0x09 && n != 0x0A && n != 0x0C) || (n >= 0x7F && n <= 0x9F) ||
        (n >= 0xFDD0 && n <= 0xFDEF) || (n & 0xFFFE) == 0xFFFE)
        return std::nullopt;
    return static_cast<char32_t>(n);
}

// A decoded character for libxml2 to read as text: ASCII as a numeric reference (a "<" or a quote decoded
// inside a tag must not end it), the rest as UTF-8.
void put_decoded(std::string& out, char32_t c) {
    if (c < 0x80) out += fmt::format("&#{};", static_cast<unsigned>(c));
    else text::append_utf8(out, c);
}

void put_decoded(std::string& out, std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            put_decoded(out, static_cast<char32_t>(c));
            ++i;
        } else {
            std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
            out.append(utf8.substr(i, n));
            i += n;
        }
    }
}

std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
    if (needle.empty()) return from;
    const char first = needle[0];
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
        if (hay[i] != first && (first < 'a' || first > 'z' || hay[i] != first - 'a' + 'A')) continue;
        if (text::ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
    }
    return std::string_view::npos;
}

bool starts_with_nocase(std::string_view s, std::size_t at, std::string_view what) {
    return at + what.size() <= s.size() && text::ascii_iequals(s.substr(at, what.size()), what);
}

bool is_ascii_alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// Every character reference decoded as the standard reads references in text, so that libxml2 (which knows
// only HTML 4's names and no replacements) is left only numbers of plain characters; an "&" that starts no
// reference becomes "&amp;". Each "&" looks at most kLongestEntity bytes ahead: linear.
std::string decode_references(std::string_view s, bool cut) {
    std::string out;
    out.reserve(s.size() + s.size() / 8);
    std::size_t at = 0;
    while (at < s.size()) {
        auto amp = s.find_first_of("&<", at);
        if (amp == std::string_view::npos) {
            out.append(s.substr(at));
            break;
        }
        out.append(s.substr(at, amp - at));
        at = amp + 1;
        if (s[amp] == '<') {
            std::string_view rest = s.substr(amp);
            auto copy_through = [&](std::string_view end) {
                auto found = find_ascii_nocase(s, end, amp + 1);
                std::size_t stop = found == std::string_view::npos ? s.size() : found + end.size();
                out.append(s.substr(amp, stop - amp));
                at = stop;
            };
            if (rest.starts_with("<!--")) {
                copy_through("-->");
            } else if (starts_with_nocase(rest, 0, "<script") || starts_with_nocase(rest, 0, "<style")) {
                // Raw text up to its end tag: neither references nor markup inside.
                copy_through(starts_with_nocase(rest, 0, "<script") ? "</script" : "</style");
            } else if (rest.starts_with("<!") && !starts_with_nocase(rest, 0, "<!doctype")) {
                // The standard's bogus comment (CDATA outside foreign content, a word processor's "<![if ...]>")
                // up to the first ">", which libxml2 would show as text.
                auto gt = s.find('>', amp);
                at = gt == std::string_view::npos ? s.size() : gt + 1;
            } else {
                out += '<';
            }
            continue;
        }
        if (at < s.size() && s[at] == '#') {
            std::size_t p = at + 1;
            bool hex = p < s.size() && (s[p] == 'x' || s[p] == 'X');
            if (hex) ++p;
            std::size_t digits = p;
            unsigned long n = 0;
            while (p < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[p])) : std::isdigit(static_cast<unsigned char>(s[p])))) {
                n = std::min<unsigned long>(n * (hex ? 16 : 10) + static_cast<unsigned long>(hex_value(s[p])), 0x110000);
                ++p;
            }
            if (p > digits) {
                if (p == s.size() && cut) break;  // the number may go on past the cut
                if (p < s.size() && s[p] == ';') ++p;
                if (auto c = numeric_reference(n)) put_decoded(out, *c);
                at = p;
                continue;
            }
            if (p == s.size() && cut) break;
            out += "&amp;";
            continue;
        }
        // The longest name of the table that the text starts with; one without ";" only from the legacy set.
        std::size_t end = at;
        while (end < s.size() && end - at < kLongestEntity && is_ascii_alnum(s[end])) ++end;
        if (end == s.size() && cut && end > at) break;  // a name cut at the end
        const Entity* found = nullptr;
        if (end > at && end < s.size() && s[end] == ';') found = find_entity(s.substr(at, end + 1 - at));
        std::size_t length = found ? end + 1 - at : 0;
        for (std::size_t n = end - at; !found && n >= 2; --n) {
            if ((found = find_entity(s.substr(at, n)))) length = n;
        }
        if (!found) {
            out += "&amp;";
            continue;
        }
        put_decoded(out, found->text);
        at += length;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------
// The HTML parser's events as text.

bool is_block(std::string_view tag) {
    static constexpr std::string_view blocks[] = {
        "address", "article", "aside", "blockquote", "body", "br", "center", "dd", "div", "dl", "dt",
        "fieldset", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hr", "li",
        "main", "nav", "ol", "p", "pre", "section", "table", "tr", "ul"};
    return std::ranges::find(blocks, tag) != std::end(blocks);
}

// Elements whose content a reader never sees.
bool is_hidden(std::string_view tag) {
    return tag == "script" || tag == "style" || tag == "title" || tag == "template" || tag == "head";
}

// Deeper than this the parser stops: each end tag looks through the open elements, so a letter of thousands of
// unclosed ones would cost their square.
constexpr int kMaxHtmlDepth = 256;

// The encoding a <meta> element declares, as the parser meets it: its charset attribute, else the charset of its
// content where its http-equiv is Content-Type; none when it declares none the Encoding Standard knows.
std::optional<std::string> meta_encoding(const xmlChar** attributes);

struct HtmlText {
    htmlParserCtxtPtr parser = nullptr;
    std::string out;
    bool space = false;  // white space seen since the last character written
    int hidden = 0;      // depth inside elements whose content is not shown
    bool watch_meta = false;            // the encoding is still a guess that a <meta> may change
    std::optional<std::string> met;     // the first encoding a <meta> declared

    void put_break() {
        if (!out.empty() && out.back() != '\n') out += '\n';
        space = false;
    }
    void put(std::string_view chars) {
        for (char c : chars) {
            if (is_space(c) || c == '\f') {
                space = true;
                continue;
            }
            if (space && !out.empty() && out.back() != '\n') out += ' ';
            space = false;
            out += c;
        }
    }
};

std::string_view name_of(const xmlChar* name) { return name ? reinterpret_cast<const char*>(name) : ""; }

void on_start(void* ctx, const xmlChar* name, const xmlChar** attributes) {
    auto& t = *static_cast<HtmlText*>(ctx);
    if (t.parser && t.parser->nameNr > kMaxHtmlDepth) {
        xmlStopParser(t.parser);
        return;
    }
    auto tag = name_of(name);
    if (tag == "meta" && t.watch_meta && !t.met) t.met = meta_encoding(attributes);
    if (is_hidden(tag)) ++t.hidden;
    else if (t.hidden == 0 && is_block(tag)) t.put_break();
    else if (tag == "td" || tag == "th") t.space = true;
}

void on_end(void* ctx, const xmlChar* name) {
    auto& t = *static_cast<HtmlText*>(ctx);
    auto tag = name_of(name);
    if (is_hidden(tag)) {
        if (t.hidden > 0) --t.hidden;
    } else if (t.hidden == 0 && is_block(tag) && tag != "br") {
        t.put_break();
    }
}

void on_characters(void* ctx, const xmlChar* chars, int length) {
    auto& t = *static_cast<HtmlText*>(ctx);
    if (t.hidden == 0 && length > 0) t.put(std::string_view(reinterpret_cast<const char*>(chars), static_cast<std::size_t>(length)));
}

void on_nothing(void*, const xmlChar*, int) {}
void on_error(void*, xmlErrorPtr) {}

void init_html() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// The text with a tag cut at its end left out: it is no text, and the parser would guess at it.
std::string_view without_cut_tag(std::string_view s) {
    auto lt = s.find_last_of('<');
    if (lt == std::string_view::npos || s.find('>', lt) != std::string_view::npos || lt + 1 >= s.size()) return s;
    char next = s[lt + 1];
    if (std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' || next == '?') return s.substr(0, lt);
    return s;
}

bool is_html_space(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The standard's "get an attribute" of the prescan: at `at`, one attribute's name and value (lower case), or
// none at the tag's end.
std::optional<std::pair<std::string, std::string>> prescan_attribute(std::string_view s, std::size_t& at) {
    while (at < s.size() && (is_html_space(static_cast<unsigned char>(s[at])) || s[at] == '/')) ++at;
    if (at >= s.size() || s[at] == '>') return std::nullopt;
    std::string name, value;
    for (;;) {
        if (at >= s.size()) return std::pair{name, value};
        char c = s[at];
        if (c == '=' && !name.empty()) {
            ++at;
            break;
        }
        if (is_html_space(static_cast<unsigned char>(c))) {
            while (at < s.size() && is_html_space(static_cast<unsigned char>(s[at]))) ++at;
            if (at >= s.size() || s[at] != '=') return std::pair{name, value};
            ++at;
            break;
        }
        if (c == '/' || c == '>') return std::pair{name, value};
        name += ascii_lower_char(c);
        ++at;
    }
    while (at < s.size() && is_html_space(static_cast<unsigned char>(s[at]))) ++at;
    if (at >= s.size()) return std::pair{name, value};
    if (s[at] == '"' || s[at] == '\'') {
        char quote = s[at++];
        while (at < s.size() && s[at] != quote) value += ascii_lower_char(s[at++]);
        if (at < s.size()) ++at;
        return std::pair{name, value};
    }
    if (s[at] == '>') return std::pair{name, value};
    while (at < s.size() && !is_html_space(static_cast<unsigned char>(s[at])) && s[at] != '>') value += ascii_lower_char(s[at++]);
    return std::pair{name, value};
}

// The standard's "extract a character encoding from a meta element" of a content attribute.
std::optional<std::string> charset_in_content(std::string_view v) {
    std::size_t at = 0;
    for (;;) {
        auto found = v.find("charset", at);
        if (found == std::string_view::npos) return std::nullopt;
        at = found + 7;
        while (at < v.size() && is_html_space(static_cast<unsigned char>(v[at]))) ++at;
        if (at >= v.size() || v[at] != '=') continue;
        ++at;
        while (at < v.size() && is_html_space(static_cast<unsigned char>(v[at]))) ++at;
        if (at >= v.size()) return std::nullopt;
        if (v[at] == '"' || v[at] == '\'') {
            auto close = v.find(v[at], at + 1);
            if (close == std::string_view::npos) return std::nullopt;
            return std::string(v.substr(at + 1, close - at - 1));
        }
        auto end = at;
        while (end < v.size() && !is_html_space(static_cast<unsigned char>(v[end])) && v[end] != ';') ++end;
        return std::string(v.substr(at, end - at));
    }
}

// A label as the Encoding Standard reads it: the iconv name of its encoding.
std::optional<std::string> encoding_of_label(std::string_view label) {
    auto encoding = whatwg_encoding(text::ascii_lower(text::trim(label)));
    if (!encoding) return std::nullopt;
    return std::string(*encoding);
}

// The standard's "change the encoding" takes UTF-16 for UTF-8 (the bytes read as ASCII to get this far) and
// x-user-defined for windows-1252.
std::string usable_encoding(std::string encoding) {
    if (encoding == "UTF-16LE" || encoding == "UTF-16BE") return "UTF-8";
    if (encoding == kUserDefined) return "CP1252";
    return encoding;
}

std::optional<std::string> meta_encoding(const xmlChar** attributes) {
    std::optional<std::string> charset, http_equiv, content;
    for (const xmlChar** a = attributes; a && a[0]; a += 2) {
        std::string name = text::ascii_lower(name_of(a[0]));
        std::optional<std::string>* slot = name == "charset"      ? &charset
                                           : name == "http-equiv" ? &http_equiv
                                           : name == "content"    ? &content
                                                                  : nullptr;
        // The first attribute of a name counts, as the tree keeps it.
        if (slot && !*slot) *slot = std::string(name_of(a[1]));
    }
    if (charset) {
        if (auto encoding = encoding_of_label(*charset)) return usable_encoding(*encoding);
    }
    if (http_equiv && content && text::ascii_iequals(text::trim(*http_equiv), "content-type")) {
        if (auto label = charset_in_content(text::ascii_lower(*content))) {
            if (auto encoding = encoding_of_label(*label)) return usable_encoding(*encoding);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> html_declared_charset(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return std::string("UTF-8");
    if (bytes.starts_with("\xFE\xFF")) return std::string("UTF-16BE");
    if (bytes.starts_with("\xFF\xFE")) return std::string("UTF-16LE");
    const std::string_view s = bytes.substr(0, 1024);
    std::size_t at = 0;
    while (at < s.size()) {
        if (s.substr(at).starts_with("<!--")) {
            auto end = s.find("-->", at + 2);
            if (end == std::string_view::npos) return std::nullopt;
            at = end + 3;
            continue;
        }
        if (starts_with_nocase(s, at, "<meta") && at + 5 < s.size() &&
            (is_html_space(static_cast<unsigned char>(s[at + 5])) || s[at + 5] == '/')) {
            at += 5;
            std::vector<std::string> seen;
            bool got_pragma = false;
            std::optional<bool> need_pragma;
            std::optional<std::string> charset;
            while (auto attribute = prescan_attribute(s, at)) {
                auto& [name, value] = *attribute;
                if (std::ranges::find(seen, name) != seen.end()) continue;
                seen.push_back(name);
                if (name == "http-equiv") {
                    if (value == "content-type") got_pragma = true;
                } else if (name == "content") {
                    if (auto label = charset_in_content(value); label && !charset) {
                        charset = encoding_of_label(*label);
                        need_pragma = true;
                    }
                } else if (name == "charset") {
                    charset = encoding_of_label(value);
                    need_pragma = false;
                }
            }
            if (need_pragma && (!*need_pragma || got_pragma) && charset) return usable_encoding(*charset);
            continue;
        }
        if (s[at] == '<' && at + 1 < s.size() &&
            (std::isalpha(static_cast<unsigned char>(s[at + 1])) ||
             (s[at + 1] == '/' && at + 2 < s.size() && std::isalpha(static_cast<unsigned char>(s[at + 2]))))) {
            while (at < s.size() && !is_html_space(static_cast<unsigned char>(s[at])) && s[at] != '>') ++at;
            while (prescan_attribute(s, at)) {
            }
            continue;
        }
        if (s[at] == '<' && at + 1 < s.size() && (s[at + 1] == '!' || s[at + 1] == '/' || s[at + 1] == '?')) {
            auto gt = s.find('>', at + 1);
            if (gt == std::string_view::npos) return std::nullopt;
            at = gt + 1;
            continue;
        }
        ++at;
    }
    return std::nullopt;
}

namespace {

// The text of the HTML, and with `met` the first encoding a <meta> declares as the parser meets it.
std::string html_text(std::string_view html, bool cut, std::optional<std::string>* met) {
    init_html();
    std::string source = decode_references(without_cut_tag(html), cut);
    // A NUL shows nothing, and beside "<" it would make the parser take the text for UTF-16.
    std::erase(source, '\0');
    HtmlText text;
    text.watch_meta = met != nullptr;
    if (source.empty()) return {};
    htmlParserCtxtPtr ctxt = htmlCreateMemoryParserCtxt(source.data(), static_cast<int>(source.size()));
    if (!ctxt) return {};
    // Events only: no tree is built, so memory stays with the text.
    htmlSAXHandler& sax = *ctxt->sax;
    sax = htmlSAXHandler{};
    sax.startElement = on_start;
    sax.endElement = on_end;
    sax.characters = on_characters;
    sax.ignorableWhitespace = on_characters;
    sax.cdataBlock = on_nothing;
    sax.serror = on_error;
    sax.initialized = XML_SAX2_MAGIC;  // so that its errors go to serror, never to the console
    ctxt->userData = &text;
    text.parser = ctxt;
    // Converted to UTF-8 already: neither its first bytes nor a <meta> naming another charset may switch the
    // parser over (the parser guesses only while it knows no encoding).
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
    if (!ctxt->encoding) ctxt->encoding = xmlStrdup(BAD_CAST "UTF-8");
    htmlCtxtUseOptions(ctxt, HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC |
                                 HTML_PARSE_NODEFDTD | HTML_PARSE_COMPACT);
    htmlParseDocument(ctxt);
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    htmlFreeParserCtxt(ctxt);
    // The parser closes what the text left open (an implied paragraph, the body): no line follows.
    while (text.out.ends_with('\n')) text.out.pop_back();
    if (met) *met = std::move(text.met);
    return std::move(text.out);
}

}  // namespace

std::string html_to_text(std::string_view html, bool cut) { return html_text(html, cut, nullptr); }

namespace {

// Base64 as RFC 2045 6.8 reads it: characters outside the alphabet are skipped, padding ends the data, and a
// last quantum of two or three characters without its padding still gives its bytes. A quantum cut at the end
// gives nothing.
std::string decode_base64(std::string_view s, bool cut) {
    std::string out;
    out.reserve(s.size() * 3 / 4);
    unsigned bits = 0, count = 0, quantum = 0;
    for (char c : s) {
        if (c == '=') {
            if (quantum >= 2) break;
            continue;
        }
        int v = base64_value(c);
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        quantum = (quantum + 1) % 4;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if (cut && quantum != 0) {
        // Only whole quanta: their bytes are certain.
        out.resize(out.size() - (quantum == 2 ? 1 : quantum == 3 ? 2 : 0));
    }
    return out;
}

// Quoted-printable as RFC 2045 6.7 reads it: the blanks at a line's end go (a transport may have added them), an
// "=" then ending the line is a soft break, "=" and two hex digits of either case is a byte, any other "=" is
// itself.
std::string decode_quoted_printable(std::string_view s, bool cut) {
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    while (at < s.size()) {
        auto lf = s.find('\n', at);
        const bool last = lf == std::string_view::npos;
        std::string_view line = s.substr(at, last ? std::string_view::npos : lf - at);
        at = last ? s.size() : lf + 1;
        const bool cr = line.ends_with('\r');
        if (cr) line.remove_suffix(1);
        const bool cut_here = last && cut;
        if (!cut_here) {
            while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        }
        bool soft = false;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '=') {
                out += line[i];
                continue;
            }
            if (i + 2 < line.size() && hex_value(line[i + 1]) >= 0 && hex_value(line[i + 2]) >= 0) {
                out += static_cast<char>(hex_value(line[i + 1]) * 16 + hex_value(line[i + 2]));
                i += 2;
            } else if (i + 1 == line.size() && !cut_here) {
                soft = true;
            } else if (cut_here && i + 3 > line.size()) {
                break;  // an escape cut at the end
            } else {
                out += '=';
            }
        }
        if (!last && !soft) out += cr ? "\r\n" : "\n";
    }
    return out;
}

bool is_uuencode(std::string_view name) {
    return name == "x-uuencode" || name == "uuencode" || name == "x-uue" || name == "uue";
}

// uuencode: the lines after "begin <octal mode> <name>" up to "end", each a length character and the bytes in
// groups of four characters (each the character less 32, a "`" for 0). Without a begin line the bytes are left as
// they are, as mail programs leave them; with `cut` a last line without its line break gives nothing.
std::string decode_uuencode(std::string_view s, bool cut) {
    std::size_t at = 0;
    bool begun = false;
    while (at < s.size() && !begun) {
        std::string_view line = kv::text::next_line(s, at);
        if (!line.starts_with("begin ")) continue;
        std::string_view mode = line.substr(6, line.find(' ', 6) - 6);
        begun = !mode.empty() && std::all_of(mode.begin(), mode.end(), [](char c) { return c >= '0' && c <= '7'; });
    }
    if (!begun) return std::string(s);
    std::string out;
    out.reserve(s.size() * 3 / 4);
    auto six = [](char c) { return static_cast<unsigned>(c - ' ') & 0x3F; };
    while (at < s.size()) {
        std::string_view line = kv::text::next_line(s, at);
        if (cut && at == s.size() && !s.ends_with('\n')) break;
        if (kv::text::trim(line) == "end" || line.empty()) break;
        const std::size_t length = six(line[0]);
        if (length == 0) break;
        std::string_view data = line.substr(1);
        std::size_t got = 0;
        for (std::size_t i = 0; i + 1 < data.size() && got < length; i += 4) {
            const unsigned c0 = six(data[i]), c1 = six(data[i + 1]);
            const unsigned c2 = i + 2 < data.size() ? six(data[i + 2]) : 0, c3 = i + 3 < data.size() ? six(data[i + 3]) : 0;
            const unsigned char bytes[3] = {static_cast<unsigned char>(c0 << 2 | c1 >> 4),
                                            static_cast<unsigned char>((c1 & 0xF) << 4 | c2 >> 2),
                                            static_cast<unsigned char>((c2 & 0x3) << 6 | c3)};
            for (unsigned char b : bytes)
                if (got < length) out += static_cast<char>(b), ++got;
        }
    }
    return out;
}

}  // namespace

bool readable_encoding(std::string_view encoding) {
    std::string name = text::ascii_lower(text::trim(encoding));
    return name.empty() || name == "7bit" || name == "8bit" || name == "binary" || name == "base64" ||
           name == "quoted-printable" || is_uuencode(name);
}

std::string decode_transfer(std::string_view bytes, std::string_view encoding, bool cut) {
    std::string name = text::ascii_lower(text::trim(encoding));
    if (name == "base64") return decode_base64(bytes, cut);
    if (name == "quoted-printable") return decode_quoted_printable(bytes, cut);
    if (is_uuencode(name)) return decode_uuencode(bytes, cut);
    return std::string(bytes);
}

std::string unflow(std::string_view text, bool delsp) {
    std::string out;
    out.reserve(text.size());
    std::size_t open_depth = 0;
    bool open = false;  // a paragraph is being joined
    std::size_t at = 0;
    while (at < text.size()) {
        std::string_view line = kv::text::next_line(text, at);
        std::size_t depth = 0;
        while (depth < line.size() && line[depth] == '>') ++depth;
        line.remove_prefix(depth);
        if (line.starts_with(' ')) line.remove_prefix(1);  // space stuffing
        // A paragraph goes on only at its own quote depth.
        if (open && depth != open_depth) out += '\n';
        if (!open || depth != open_depth) {
            if (depth > 0) out += std::string(depth, '>') + " ";
        }
        const bool flowed = line.ends_with(' ') && line != "-- ";
        if (flowed && delsp) line.remove_suffix(1);
        out += line;
        open = flowed;
        open_depth = depth;
        if (!flowed) out += '\n';
    }
    if (open) out += '\n';
    return out;
}

std::string part_text(const TextPart& part, std::string_view bytes, bool cut) {
    std::string raw = decode_transfer(bytes, part.encoding, cut);
    std::string charset = part.charset;
    std::string_view body = raw;
    auto decode = [&](const std::string& name) {
        return charset_to_utf8(body, name, cut).value_or(text::from_utf8_lossy(cut ? drop_cut_utf8(body) : body));
    };
    // HTML whose encoding neither its header nor its first 1024 bytes name: read as UTF-8 until the parser meets
    // a <meta> naming another, then again from the start in that one, as a browser does.
    bool guessed = false;
    if (part.html) {
        // A server names US-ASCII for a part that names no charset; 8-bit text is never that.
        const std::string named = text::ascii_lower(text::trim(charset));
        const bool unnamed = named.empty() || named == "us-ascii";
        if (auto declared = html_declared_charset(raw)) {
            // A byte order mark outweighs every label; the head's own label counts only without one in the header.
            if (raw.starts_with("\xEF\xBB\xBF") || raw.starts_with("\xFE\xFF") || raw.starts_with("\xFF\xFE")) {
                charset = *declared;
                body.remove_prefix(charset == "UTF-8" ? 3 : 0);
            } else if (unnamed) {
                charset = *declared;
            }
        } else {
            guessed = unnamed;
        }
        if (guessed) charset = "UTF-8";
    }
    std::string decoded = decode(charset);
    if (part.html) {
        std::optional<std::string> met;
        std::string shown = html_text(decoded, cut, guessed ? &met : nullptr);
        if (!met || *met == "UTF-8") return shown;
        return html_to_text(decode(*met), cut);
    }
    if (part.flowed) return unflow(decoded, part.delsp);
    return decoded;
}

namespace {

template <class T>
struct Unref {
    T* p;
    explicit Unref(T* ptr) : p(ptr) {}
    ~Unref() {
        if (p) g_object_unref(p);
    }
    Unref(const Unref&) = delete;
    Unref& operator=(const Unref&) = delete;
};

// The multipart/mixed a part is shown in, and which of its parts holds it.
struct ShownIn {
    GMimeMultipart* mixed = nullptr;
    int index = 0;
};

struct Choice {
    GMimePart* plain = nullptr;
    GMimePart* html = nullptr;
    ShownIn plain_in, html_in;
    GMimeMessagePart* forwarded = nullptr;  // the first letter inside that is no attachment
    std::vector<std::string>* boundaries;   // of every multipart passed, to spot one cut at the end
};

// Nested multiparts deeper than this hold no letter's text worth the walk.
constexpr int kMaxDepth = 16;

bool is_attachment(GMimeObject* object) {
    auto* disposition = g_mime_object_get_content_disposition(object);
    return disposition && g_mime_content_disposition_is_attachment(disposition);
}

void choose(GMimeObject* object, int depth, Choice& choice, ShownIn in) {
    if (choice.plain || depth > kMaxDepth) return;
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        if (const char* b = g_mime_object_get_content_type_parameter(object, "boundary")) choice.boundaries->emplace_back(b);
        int count = g_mime_multipart_get_count(multipart);
        GMimeContentType* type = g_mime_object_get_content_type(object);
        // Of related parts only the start shows, the first unless "start" names another.
        if (g_mime_content_type_is_type(type, "multipart", "related")) {
            int start = 0;
            if (const char* id = g_mime_object_get_content_type_parameter(object, "start")) {
                std::string_view want = text::trim(id);
                if (want.starts_with('<') && want.ends_with('>')) want = want.substr(1, want.size() - 2);
                for (int i = 0; i < count; ++i) {
                    const char* part_id = g_mime_object_get_content_id(g_mime_multipart_get_part(multipart, i));
                    if (part_id && want == part_id) start = i;
                }
            }
            if (count > 0) choose(g_mime_multipart_get_part(multipart, start), depth + 1, choice, in);
            return;
        }
        // Alternatives are one thing shown, its plain text preferred; the parts of any other multipart are shown
        // in turn, and the first text among them is the letter's (a list's footer after an HTML letter is none).
        const bool in_turn = !g_mime_content_type_is_type(type, "multipart", "alternative");
        for (int i = 0; i < count && !choice.plain && !(in_turn && choice.html); ++i)
            choose(g_mime_multipart_get_part(multipart, i), depth + 1, choice, in_turn ? ShownIn{multipart, i} : in);
        return;
    }
    if (is_attachment(object)) return;
    if (GMIME_IS_MESSAGE_PART(object)) {
        // A letter forwarded inside holds its own text, not this letter's.
        if (!choice.forwarded) choice.forwarded = GMIME_MESSAGE_PART(object);
        return;
    }
    if (!GMIME_IS_PART(object)) return;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return;
    // A text in an encoding we cannot undo shows nothing readable: another part is the letter's text.
    const char* encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    if (!readable_encoding(encoding ? encoding : "")) return;
    if (g_mime_content_type_is_type(type, "text", "plain")) {
        choice.plain = GMIME_PART(object);
        choice.plain_in = in;
    } else if (!choice.html && g_mime_content_type_is_type(type, "text", "html")) {
        choice.html = GMIME_PART(object);
        choice.html_in = in;
    }
}

// The part's content as the letter carries it, read as its own fields say.
std::string gmime_part_text(GMimePart* part, bool cut_end) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    GMimeStream* source = g_mime_data_wrapper_get_stream(content);
    if (!source) return {};
    Unref<GMimeStream> sink(g_mime_stream_mem_new());
    g_mime_stream_reset(source);
    if (g_mime_stream_write_to_stream(source, sink.p) < 0) return {};
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.p));
    std::string_view raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
    auto* object = GMIME_OBJECT(part);
    auto param = [&](const char* name) {
        const char* v = g_mime_object_get_content_type_parameter(object, name);
        return std::string(v ? v : "");
    };
    TextPart p;
    p.html = g_mime_content_type_is_type(g_mime_object_get_content_type(object), "text", "html");
    p.charset = param("charset");
    const char* encoding = g_mime_object_get_header(object, "Content-Transfer-Encoding");
    p.encoding = encoding ? encoding : "";
    p.flowed = text::ascii_iequals(text::trim(param("format")), "flowed");
    p.delsp = text::ascii_iequals(text::trim(param("delsp")), "yes");
    return part_text(p, raw, cut_end);
}

// The fields of a header block that say how the text is encoded (Content-*, MIME-Version), folded lines kept.
// The rest stays from the MIME library, which would decode a subject and keep each charset name it named.
std::string mime_fields(std::string_view header) {
    std::string out;
    bool keep = false;
    std::size_t at = 0;
    while (at < header.size()) {
        auto lf = header.find('\n', at);
        std::size_t end = lf == std::string_view::npos ? header.size() : lf + 1;
        std::string_view line = header.substr(at, end - at);
        at = end;
        if (line.starts_with(' ') || line.starts_with('\t')) {
            if (keep) out += line;
            continue;
        }
        std::string_view name = line.substr(0, line.find(':'));
        keep = name.size() < line.size() &&
               (text::ascii_iequals(name.substr(0, 8), "content-") || text::ascii_iequals(name, "mime-version"));
        if (keep) out += line;
    }
    return out;
}

// A last line that is the start of a boundary line, cut short at the end of the bytes fetched, is no text.
void drop_cut_boundary(std::string& text, const std::vector<std::string>& boundaries) {
    auto lf = text.find_last_of('\n');
    std::string_view last = std::string_view(text).substr(lf == std::string::npos ? 0 : lf + 1);
    std::string trimmed = text::trim(last);
    if (!trimmed.starts_with("--")) return;
    for (const auto& b : boundaries) {
        if (("--" + b + "--").starts_with(trimmed)) {
            text.resize(text.size() - last.size());
            return;
        }
    }
}

}  // namespace

namespace {

// The encoded size of a part's content, as a server counts its octets.
std::size_t content_size(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    if (!stream) return 0;
    const gint64 size = g_mime_stream_length(stream);
    return size < 0 ? 0 : static_cast<std::size_t>(size);
}

bool shows_text(const std::string& text) { return !text::trim(text).empty(); }

// The text of `object` as the letter shows it first: its text part (imap.h says which, and so this is the same
// choice), or, where that one is short and shows nothing, the first of the parts shown after it that shows text;
// with no text part at all, the text of a forwarded letter that is all there is (`whole`).
std::string text_of(GMimeObject* object, bool cut, std::vector<std::string>& boundaries, int depth, bool whole = true) {
    Choice choice;
    choice.boundaries = &boundaries;
    choose(object, depth, choice, ShownIn{});
    GMimePart* part = choice.plain ? choice.plain : choice.html;
    if (!part) {
        if (!whole || !choice.forwarded || depth > kMaxDepth) return {};
        GMimeMessage* inner = g_mime_message_part_get_message(choice.forwarded);
        GMimeObject* body = inner ? g_mime_message_get_mime_part(inner) : nullptr;
        return body ? text_of(body, cut, boundaries, depth + 1) : std::string();
    }
    std::string out = gmime_part_text(part, cut);
    if (!whole) return out;
    const ShownIn in = choice.plain ? choice.plain_in : choice.html_in;
    if (!in.mixed) return out;
    std::size_t after = 0;
    GMimePart* last = part;
    const int count = g_mime_multipart_get_count(in.mixed);
    for (int i = in.index + 1; i < count && after < imap::kMaxTextsAfter && !shows_text(out); ++i) {
        if (content_size(last) > imap::kShortTextOctets) break;
        GMimeObject* next = g_mime_multipart_get_part(in.mixed, i);
        Choice inside;
        inside.boundaries = &boundaries;
        choose(next, depth + 1, inside, ShownIn{});
        GMimePart* found = inside.plain ? inside.plain : inside.html;
        if (!found) continue;
        ++after;
        out = gmime_part_text(found, cut);
        last = found;
    }
    return out;
}

}  // namespace

namespace {

// The letter as the MIME library reads it from the fields of its header that say how the text is encoded and
// the first bytes of its text.
struct Parsed {
    std::string whole;  // the stream reads it
    std::unique_ptr<Unref<GMimeStream>> stream;
    std::unique_ptr<Unref<GMimeParser>> parser;
    std::unique_ptr<Unref<GMimeMessage>> message;
};

void parse_letter(Parsed& p, std::string_view header, std::string_view text) {
    init_mime();
    p.whole = mime_fields(header);
    // The parser needs the blank line that ends the header block, whatever the server sent.
    if (!p.whole.empty() && !p.whole.ends_with('\n')) p.whole += "\r\n";
    if (!p.whole.ends_with("\n\n") && !p.whole.ends_with("\r\n\r\n")) p.whole += "\r\n";
    p.whole += text;
    p.stream = std::make_unique<Unref<GMimeStream>>(g_mime_stream_mem_new_with_buffer(p.whole.data(), p.whole.size()));
    p.parser = std::make_unique<Unref<GMimeParser>>(g_mime_parser_new_with_stream(p.stream->p));
    p.message = std::make_unique<Unref<GMimeMessage>>(g_mime_parser_construct_message(p.parser->p, nullptr));
}

// The charset of the first text part of `object` that is no attachment and names one beyond ASCII, not looking
// into forwarded letters.
std::optional<std::string> first_text_charset(GMimeObject* object, int depth) {
    if (!object || depth > kMaxDepth || is_attachment(object)) return std::nullopt;
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        for (int i = 0, n = g_mime_multipart_get_count(multipart); i < n; ++i)
            if (auto found = first_text_charset(g_mime_multipart_get_part(multipart, i), depth + 1)) return found;
        return std::nullopt;
    }
    if (!GMIME_IS_PART(object)) return std::nullopt;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type || !g_mime_content_type_is_type(type, "text", "*")) return std::nullopt;
    // A part in ASCII (a mailer's blank part first) says nothing of the bytes past it.
    const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
    const std::string named = text::ascii_lower(text::trim(charset ? charset : ""));
    if (named.empty() || named == "us-ascii" || named == "ascii") return std::nullopt;
    return std::string(charset);
}

}  // namespace

std::string declared_text_charset(std::string_view header, std::string_view text) {
    Parsed p;
    parse_letter(p, header, text);
    if (!p.message->p) return {};
    return first_text_charset(g_mime_message_get_mime_part(p.message->p), 0).value_or("");
}

std::optional<std::string> readable_text(std::string_view header, std::string_view text, bool cut) {
    if (text.empty()) return std::string();
    Parsed p;
    parse_letter(p, header, text);
    if (!p.message->p) return std::nullopt;
    GMimeObject* top = g_mime_message_get_mime_part(p.message->p);
    if (!top) return std::nullopt;
    // A multipart without its boundary cannot be split into parts (asked for one, the library makes one up).
    if (GMIME_IS_MULTIPART(top) && !g_mime_object_get_content_type_parameter(top, "boundary")) return std::nullopt;
    std::vector<std::string> boundaries;
    std::string out = text_of(top, cut, boundaries, 0);
    if (cut) drop_cut_boundary(out, boundaries);
    return out;
}

}  // namespace kv::jobs
