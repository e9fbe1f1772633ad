#include "jobs/mail_text.h"

#include <array>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <vector>

#include <iconv.h>

#include <gmime/gmime.h>

#include "base/text.h"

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

std::optional<std::string> charset_to_utf8(std::string_view bytes, std::string_view charset, bool cut_end) {
    std::string name = text::ascii_lower(text::trim(charset));
    if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
        return text::from_utf8_lossy(cut_end ? drop_cut_utf8(bytes) : bytes);
    init_mime();
    // The library knows the names mailers use that iconv spells otherwise ("ks_c_5601-1987" and the like).
    const char* iconv_name = g_mime_charset_iconv_name(name.c_str());
    iconv_t cd = ::iconv_open("UTF-8", iconv_name ? iconv_name : name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::array<char, 4096> chunk;
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    for (;;) {
        char* o = chunk.data();
        std::size_t o_left = chunk.size();
        std::size_t r = ::iconv(cd, in_left ? &in : nullptr, in_left ? &in_left : nullptr, &o, &o_left);
        out.append(chunk.data(), chunk.size() - o_left);
        if (r != static_cast<std::size_t>(-1)) {
            if (in_left == 0) break;
            continue;
        }
        if (errno == E2BIG) continue;
        if (errno == EILSEQ && in_left > 0) {
            out += "\uFFFD";
            ++in;
            --in_left;
            continue;
        }
        // EINVAL: the bytes end inside a character.
        if (!cut_end) out += "\uFFFD";
        break;
    }
    ::iconv_close(cd);
    return out;
}

std::string decode_header_text(std::string_view raw) {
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
                out += utf8_or_latin1(std::string_view(plain).substr(from, to - from));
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

struct Entity {
    std::string_view name;
    std::string_view text;
};

constexpr Entity kEntities[] = {
    {"amp", "&"},       {"lt", "<"},        {"gt", ">"},        {"quot", "\""},     {"apos", "'"},
    {"nbsp", "\u00A0"}, {"laquo", "«"},     {"raquo", "»"},     {"mdash", "—"},     {"ndash", "–"},
    {"hellip", "…"},    {"copy", "©"},      {"reg", "®"},       {"bull", "•"},      {"middot", "·"},
    {"ldquo", "“"},     {"rdquo", "”"},     {"bdquo", "„"},     {"lsquo", "‘"},     {"rsquo", "’"},
    {"euro", "€"},      {"times", "×"},     {"shy", ""},        {"zwnj", ""},       {"zwj", ""},
};

void append_code_point(std::string& out, unsigned long cp) {
    if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The entity at the start of `s` ("&amp;", "&#1055;", "&#x41F;"): its text and length, or none.
std::optional<std::pair<std::string, std::size_t>> entity(std::string_view s) {
    auto semi = s.find(';');
    if (semi == std::string_view::npos || semi < 2 || semi > 12) return std::nullopt;
    std::string_view body = s.substr(1, semi - 1);
    if (body[0] == '#') {
        bool hex = body.size() > 1 && (body[1] == 'x' || body[1] == 'X');
        std::string_view digits = body.substr(hex ? 2 : 1);
        if (digits.empty()) return std::nullopt;
        unsigned long cp = 0;
        for (char c : digits) {
            int v = hex ? hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
            if (v < 0) return std::nullopt;
            cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
            if (cp > 0x10FFFF) cp = 0x110000;  // stays out of range without overflowing
        }
        std::string out;
        append_code_point(out, cp);
        return std::pair{out, semi + 1};
    }
    for (const auto& e : kEntities)
        if (body == e.name) return std::pair{std::string(e.text), semi + 1};
    return std::nullopt;
}

bool is_block(std::string_view tag) {
    static constexpr std::string_view blocks[] = {
        "br", "p", "div", "tr", "li", "ul", "ol", "table", "blockquote", "hr", "h1", "h2", "h3", "h4", "h5", "h6",
        "pre", "section", "article", "header", "footer", "dl", "dt", "dd", "center", "body"};
    for (auto b : blocks)
        if (tag == b) return true;
    return false;
}

std::size_t find_ascii_nocase(std::string_view hay, std::string_view needle, std::size_t from) {
    for (std::size_t i = from; i + needle.size() <= hay.size(); ++i)
        if (text::ascii_iequals(hay.substr(i, needle.size()), needle)) return i;
    return std::string_view::npos;
}

}  // namespace

std::string html_to_text(std::string_view html) {
    std::string out;
    bool space = false;  // white space seen since the last character written
    auto put_break = [&] {
        if (!out.empty() && out.back() != '\n') out += '\n';
        space = false;
    };
    std::size_t at = 0;
    while (at < html.size()) {
        char c = html[at];
        if (c == '<') {
            if (html.substr(at).starts_with("<!--")) {
                auto end = html.find("-->", at + 4);
                at = end == std::string_view::npos ? html.size() : end + 3;
                continue;
            }
            std::size_t n = at + 1;
            bool closing = n < html.size() && html[n] == '/';
            if (closing) ++n;
            const std::size_t name_at = n;
            while (n < html.size() && std::isalnum(static_cast<unsigned char>(html[n]))) ++n;
            bool markup = n > name_at || (!closing && n < html.size() && (html[n] == '!' || html[n] == '?'));
            if (markup) {
                auto close = html.find('>', n);
                if (close == std::string_view::npos) break;  // a tag cut at the end
                std::string name = text::ascii_lower(html.substr(name_at, n - name_at));
                at = close + 1;
                if (!closing && (name == "script" || name == "style" || name == "title")) {
                    // Their content is no text; when their end was cut off, neither is the rest.
                    auto end = find_ascii_nocase(html, "</" + name, at);
                    if (end == std::string_view::npos) break;
                    auto gt = html.find('>', end);
                    at = gt == std::string_view::npos ? html.size() : gt + 1;
                } else if (is_block(name)) {
                    put_break();
                } else if (name == "td" || name == "th") {
                    space = true;
                }
                continue;
            }
            // "a < b": the bracket is text.
        }
        if (is_space(c)) {
            space = true;
            ++at;
            continue;
        }
        if (space && !out.empty() && out.back() != '\n') out += ' ';
        space = false;
        if (c == '&') {
            if (auto e = entity(html.substr(at))) {
                out += e->first;
                at += e->second;
                continue;
            }
        }
        out += c;
        ++at;
    }
    return out;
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

struct Choice {
    GMimePart* plain = nullptr;
    GMimePart* html = nullptr;
    std::vector<std::string> boundaries;  // of every multipart passed, to spot one cut at the end
};

// Nested multiparts deeper than this hold no letter's text worth the walk.
constexpr int kMaxDepth = 16;

void choose(GMimeObject* object, int depth, Choice& choice) {
    if (choice.plain || depth > kMaxDepth) return;
    if (GMIME_IS_MULTIPART(object)) {
        auto* multipart = GMIME_MULTIPART(object);
        if (const char* b = g_mime_object_get_content_type_parameter(object, "boundary")) choice.boundaries.emplace_back(b);
        int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count && !choice.plain; ++i) choose(g_mime_multipart_get_part(multipart, i), depth + 1, choice);
        return;
    }
    if (!GMIME_IS_PART(object)) return;  // a letter forwarded inside: its text is not this letter's
    if (auto* disposition = g_mime_object_get_content_disposition(object);
        disposition && g_mime_content_disposition_is_attachment(disposition))
        return;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type) return;
    if (g_mime_content_type_is_type(type, "text", "plain")) choice.plain = GMIME_PART(object);
    else if (!choice.html && g_mime_content_type_is_type(type, "text", "html")) choice.html = GMIME_PART(object);
}

// The part's content with its transfer encoding undone (a base64 quantum or an escape cut at the end is left
// out) and read in its charset.
std::string part_text(GMimePart* part, bool cut_end) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return {};
    Unref<GMimeStream> sink(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, sink.p) < 0) return {};
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.p));
    std::string_view raw(reinterpret_cast<const char*>(bytes->data), bytes->len);
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    auto decoded = charset_to_utf8(raw, charset ? charset : "", cut_end);
    return decoded ? std::move(*decoded) : text::from_utf8_lossy(cut_end ? drop_cut_utf8(raw) : raw);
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

std::optional<std::string> readable_text(std::string_view header, std::string_view text, bool cut) {
    if (text.empty()) return std::string();
    init_mime();
    std::string whole(header);
    // The parser needs the blank line that ends the header block, whatever the server sent.
    if (!whole.empty() && !whole.ends_with('\n')) whole += "\r\n";
    if (!whole.ends_with("\n\n") && !whole.ends_with("\r\n\r\n")) whole += "\r\n";
    whole += text;
    Unref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(whole.data(), whole.size()));
    Unref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
    Unref<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
    if (!message.p) return std::nullopt;
    GMimeObject* top = g_mime_message_get_mime_part(message.p);
    if (!top) return std::nullopt;
    // A multipart without its boundary cannot be split into parts (asked for one, the library makes one up).
    if (GMIME_IS_MULTIPART(top) && !g_mime_object_get_content_type_parameter(top, "boundary")) return std::nullopt;
    Choice choice;
    choose(top, 0, choice);
    GMimePart* part = choice.plain ? choice.plain : choice.html;
    if (!part) return std::string();
    std::string out = part_text(part, cut);
    if (part == choice.html) out = html_to_text(out);
    if (cut) drop_cut_boundary(out, choice.boundaries);
    return out;
}

}  // namespace kv::jobs
