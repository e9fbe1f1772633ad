#include "jobs/mail/letters.h"

#include <arpa/inet.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "base/url.h"
#include "jobs/mail/text.h"

namespace kv::jobs {

namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (is_wsp(s.front()) || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (is_wsp(s.back()) || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// A field of the letter as one line of at most kLetterFieldChars characters: a line break decoded from an
// encoded word would otherwise start a line of its own in the prompt.
std::string field_line(std::string value) {
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    if (std::string_view cut = text::take_chars(value, kLetterFieldChars); cut.size() < value.size())
        return std::string(cut) + "…";
    return value;
}

// One mailbox of a From value as a mail program shows it: the display name decoded (quoted strings unquoted,
// encoded words inside them decoded too, comments left out, blanks between words one space), put in quotes only
// when it holds a character that is special in an address, then the address in angle brackets; without a name,
// the address alone. None when the text is no mailbox of these forms (a group, a bracket left open, no "@").
std::optional<std::string> mailbox_text(std::string_view raw, std::string_view fallback) {
    std::string phrase;       // the display name, unquoted, its encoded words still encoded
    std::string address;      // between the angle brackets, or the bare address
    bool angle = false, blank = false;
    std::size_t at = 0;
    auto skip_comment = [&]() -> bool {
        int depth = 0;
        for (; at < raw.size(); ++at) {
            if (raw[at] == '\\') {
                ++at;
            } else if (raw[at] == '(') {
                ++depth;
            } else if (raw[at] == ')' && --depth == 0) {
                ++at;
                return true;
            }
        }
        return false;
    };
    while (at < raw.size()) {
        char c = raw[at];
        if (is_wsp(c) || c == '\r' || c == '\n') {
            blank = true;
            ++at;
        } else if (c == '(') {
            if (!skip_comment()) return std::nullopt;
            blank = true;
        } else if (c == '"') {
            if (angle) return std::nullopt;
            if (blank && !phrase.empty()) phrase += ' ';
            blank = false;
            for (++at; at < raw.size() && raw[at] != '"'; ++at) {
                if (raw[at] == '\\' && at + 1 < raw.size()) ++at;
                phrase += raw[at];
            }
            if (at >= raw.size()) return std::nullopt;
            ++at;
        } else if (c == '<') {
            if (angle) return std::nullopt;
            auto close = raw.find('>', at);
            if (close == std::string_view::npos) return std::nullopt;
            for (char a : raw.substr(at + 1, close - at - 1))
                if (!is_wsp(a) && a != '\r' && a != '\n') address += a;
            angle = true;
            at = close + 1;
        } else if (c == ':' || c == ';' || c == '>' || c == ')') {
            return std::nullopt;
        } else {
            if (angle) return std::nullopt;
            if (blank && !phrase.empty()) phrase += ' ';
            blank = false;
            phrase += c;
            ++at;
        }
    }
    if (!angle) {
        // A bare address: its text without blanks or comments.
        address = std::move(phrase);
        std::erase(address, ' ');
        phrase.clear();
    }
    if (address.find('@') == std::string::npos) return std::nullopt;
    // Raw bytes of the address that are no UTF-8 read as everywhere in the header.
    address = decode_header_text(address, fallback);
    std::string name = text::trim(decode_header_text(phrase, fallback));
    if (name.empty()) return address;
    if (name.find_first_of("()<>@,:;.\\\"[]") != std::string::npos) {
        std::string quoted = "\"";
        for (char n : name) {
            if (n == '\\' || n == '"') quoted += '\\';
            quoted += n;
        }
        name = quoted + "\"";
    }
    return name + " <" + address + ">";
}

// A From value, each of its mailboxes as mailbox_text shows it, joined by ", "; a value of other forms decoded
// as it stands.
std::string from_text(std::string_view raw, std::string_view fallback) {
    std::vector<std::string> shown;
    std::size_t start = 0;
    bool quoted = false;
    int angle = 0, comment = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        char c = i < raw.size() ? raw[i] : ',';
        if (i < raw.size() && c == '\\') {
            ++i;
            continue;
        }
        if (quoted) {
            quoted = c != '"';
            continue;
        }
        if (c == '"' && comment == 0) quoted = true;
        else if (c == '(') ++comment;
        else if (c == ')' && comment > 0) --comment;
        else if (c == '<' && comment == 0) ++angle;
        else if (c == '>' && comment == 0 && angle > 0) --angle;
        else if (c == ',' && comment == 0 && angle == 0) {
            std::string_view one = trim_ascii(raw.substr(start, i - start));
            start = i + 1;
            if (one.empty()) continue;
            auto mailbox = mailbox_text(one, fallback);
            if (!mailbox) return text::trim(decode_header_text(raw, fallback));
            shown.push_back(std::move(*mailbox));
        }
    }
    if (quoted || shown.empty()) return text::trim(decode_header_text(raw, fallback));
    std::string out;
    for (const auto& m : shown) out += (out.empty() ? "" : ", ") + m;
    return out;
}

}  // namespace

std::optional<std::string> header_field(std::string_view header, std::string_view name, std::string_view fallback) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::string_view line = text::next_line(header, at);
        if (line.empty()) break;  // the end of the header block
        if (is_wsp(line.front())) continue;  // a continuation of a field we passed
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;  // not a field; the others still count
        if (!text::ascii_iequals(trim_ascii(line.substr(0, colon)), name)) continue;
        // Unfold: the line breaks before white space go, the white space stays.
        std::string value(line.substr(colon + 1));
        while (at < header.size() && is_wsp(header[at])) {
            value += text::next_line(header, at);
        }
        if (text::ascii_iequals(name, "From")) return from_text(trim_ascii(value), fallback);
        return decode_header_text(trim_ascii(value), fallback);
    }
    return std::nullopt;
}

namespace {

// What the mailbox field says of a host the reader would refuse.
std::string host_refusal(imap::HostFault fault) {
    switch (fault) {
        case imap::HostFault::TooLong: return "имя сервера длиннее 253 знаков";
        case imap::HostFault::LabelTooLong: return "часть имени сервера между точками длиннее 63 знаков";
        case imap::HostFault::Hyphen:
            return "часть имени сервера между точками не может начинаться или кончаться дефисом, например "
                   "imap.example.org";
        default:
            return "в имени сервера бывают только латинские буквы, цифры, точки и дефисы, например imap.example.org";
    }
}

bool ipv6_address(std::string_view host) {
    if (host.size() >= INET6_ADDRSTRLEN) return false;
    in6_addr out{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &out) == 1;
}

}  // namespace

std::expected<MailHost, std::string> parse_mail_host(std::string_view typed) {
    const auto split = url::split_host_port(typed, false);
    if (!split) {
        if (split.error() == url::HostPortFault::TextAfterBracket)
            return std::unexpected(std::string("после адреса в скобках может стоять только :порт"));
        return std::unexpected(std::string("адрес IPv6 пишется в квадратных скобках: [::1]:993"));
    }
    if (split->host.empty()) return std::unexpected(std::string("перед портом нужен адрес сервера"));
    MailHost out{std::string(split->host), 993};
    if (typed.starts_with('[')) {
        if (!ipv6_address(split->host))
            return std::unexpected(std::string("в квадратных скобках пишется адрес IPv6, например [::1]:993"));
    } else if (auto fault = imap::host_fault(out.host)) {
        // The reader's own check: what it would refuse on every read is not saved.
        return std::unexpected(host_refusal(*fault));
    }
    if (split->port) {
        const auto port = url::read_port(*split->port);
        if (!port)
            return std::unexpected(std::string("порт после двоеточия — число от 1 до 65535, например imap.example.org:993"));
        out.port = *port;
    }
    return out;
}

std::string mail_snippet(std::string_view body) {
    std::string text = text::from_utf8_lossy(body);
    std::string snippet;
    std::size_t at = 0;
    while (at <= text.size()) {
        // A lone CR ends a line too (old mailers wrote no LF), and none stays inside the snippet's one line.
        auto lf = text.find_first_of("\r\n", at);
        std::string_view line(text.data() + at, (lf == std::string::npos ? text.size() : lf) - at);
        at = lf == std::string::npos ? text.size() + 1 : lf + 1;
        std::string trimmed = text::trim(line);
        if (trimmed.empty()) continue;
        if (trimmed.starts_with('>') || trimmed == "--") break;
        if (!snippet.empty()) snippet += ' ';
        snippet += trimmed;
        if (text::char_count(snippet) >= kSnippetChars) break;
    }
    return std::string(text::take_chars(snippet, kSnippetChars));
}

namespace {

// `charset`: the charset the letter names for its text, asked for only where the header holds raw bytes that
// are no UTF-8. The reading of the raw bytes is decided once for the whole block, so that a word that happens
// to be valid UTF-8 among KOI8-R ones reads as its neighbours do.
template <class Charset>
Letter fields_of(std::optional<std::string_view> header, Charset&& charset) {
    Letter l;
    std::string_view block = header.value_or(std::string_view{});
    const std::string fallback = text::is_valid_utf8(block) ? std::string() : raw_header_charset(block, charset());
    l.from = field_line(header_field(block, "From", fallback).value_or(""));
    l.subject = field_line(header_field(block, "Subject", fallback).value_or(""));
    if (l.subject.empty()) l.subject = "(без темы)";
    l.date = field_line(header_field(block, "Date", fallback).value_or(""));
    return l;
}

}  // namespace

Letter make_letter(std::optional<std::string_view> header, std::optional<std::string_view> text) {
    std::string_view block = header.value_or(std::string_view{});
    Letter l = fields_of(header, [&] { return text ? declared_text_charset(block, *text) : std::string(); });
    if (text) {
        // A letter the MIME reader cannot take apart keeps its text as it came.
        bool cut = text->size() >= kFetchedTextBytes;
        l.snippet = mail_snippet(readable_text(block, *text, cut).value_or(text::from_utf8_lossy(*text)));
    }
    return l;
}

namespace {

// The bytes of an extended value: its charset and language ("us-ascii'ru'") go.
std::string extended_value(std::string_view v) {
    auto first = v.find('\'');
    auto second = first == std::string_view::npos ? first : v.find('\'', first + 1);
    if (second != std::string_view::npos) v.remove_prefix(second + 1);
    return url::percent_decode(v, false);
}

}  // namespace

std::string mime_param(const imap::BodyPart& part, std::string_view name) {
    // The extended forms first: a server may add a default of its own under the plain name beside them.
    const std::string key(name);
    // name*=charset'language'value
    for (const auto& [k, v] : part.params)
        if (text::ascii_iequals(k, key + "*")) return text::from_utf8_lossy(extended_value(v));
    // name*0[*]=..., name*1[*]=...: the pieces in order, up to the first missing one.
    std::string joined;
    for (std::size_t n = 0; n < 100; ++n) {
        const std::string piece = fmt::format("{}*{}", key, n);
        const std::pair<std::string, std::string>* found = nullptr;
        bool extended = false;
        for (const auto& kv : part.params) {
            extended = text::ascii_iequals(kv.first, piece + "*");
            if (extended || text::ascii_iequals(kv.first, piece)) {
                found = &kv;
                break;
            }
        }
        if (!found) break;
        joined += !extended ? found->second
                  : n == 0  ? extended_value(found->second)
                            : url::percent_decode(found->second, false);
    }
    if (!joined.empty()) return text::from_utf8_lossy(joined);
    return part.param(name);
}

TextPart text_part(const imap::BodyPart& part) {
    TextPart p;
    p.html = part.subtype == "html";
    p.charset = mime_param(part, "charset");
    p.encoding = part.encoding;
    p.flowed = text::ascii_iequals(text::trim(mime_param(part, "format")), "flowed");
    p.delsp = text::ascii_iequals(text::trim(mime_param(part, "delsp")), "yes");
    return p;
}

Letter make_letter(const imap::FetchedMessage& m) {
    if (!m.part) return make_letter(m.header, m.text);
    // The text part's charset, or where it names only ASCII (a mailer's blank part first), the first of the parts
    // shown after it that names another.
    Letter l = fields_of(m.header, [&] {
        std::string charset = mime_param(*m.part, "charset");
        for (const auto& next : m.then) {
            const std::string named = text::ascii_lower(text::trim(charset));
            if (!named.empty() && named != "us-ascii" && named != "ascii") break;
            charset = mime_param(next.part, "charset");
        }
        return charset;
    });
    if (!m.text) return l;
    std::string shown = part_text(text_part(*m.part), *m.text, m.cut);
    // A part that shows nothing gives way to the first of the parts shown after it that does.
    for (const auto& next : m.then) {
        if (!text::trim(shown).empty()) break;
        if (next.text) shown = part_text(text_part(next.part), *next.text, next.cut);
    }
    l.snippet = mail_snippet(shown);
    return l;
}

std::vector<std::string> mail_lines(const std::vector<Letter>& letters) {
    std::vector<std::string> lines;
    std::size_t bytes = 0, left_out = 0;
    for (const Letter& l : letters) {
        std::string line = fmt::format("{} | {} | {}", l.from, l.subject, l.snippet);
        // Once one letter is left out, so are the ones after it: the lines keep the mailbox's order.
        if (left_out == 0 && bytes + line.size() <= kMaxMailBytes) {
            bytes += line.size();
            lines.push_back(std::move(line));
        } else {
            ++left_out;
        }
    }
    if (left_out > 0)
        lines.push_back(fmt::format("…и ещё {} {}", left_out, text::plural(left_out, "письмо", "письма", "писем")));
    return lines;
}

std::expected<UnreadMail, std::string> read_unread_mail(const Mailbox& mailbox, const std::string& password,
                                                        const MailOptions& options) {
    auto mode = options.tls.value_or(mailbox.port == 993 ? imap::TlsMode::Implicit : imap::TlsMode::StartTls);
    auto stream = imap::connect(mailbox.host, mailbox.port, options.limits);
    if (!stream) return std::unexpected(stream.error());
    // A part is fetched further while its bytes show nothing, as the letter's snippet would read them.
    auto shows = [](const imap::BodyPart& part, std::string_view bytes, bool cut) {
        return !text::trim(part_text(text_part(part), bytes, cut)).empty();
    };
    auto fetched = imap::read_unseen(**stream, mode, {mailbox.user, password, mailbox.folder}, shows);
    if (!fetched) return std::unexpected(fetched.error());
    auto& messages = fetched->letters;
    // Newest first whatever order the server answers in, so that a bound on the lines drops the oldest.
    std::stable_sort(messages.begin(), messages.end(),
                     [](const imap::FetchedMessage& a, const imap::FetchedMessage& b) { return a.number > b.number; });
    UnreadMail out;
    out.letters.reserve(messages.size());
    for (const auto& m : messages) out.letters.push_back(make_letter(m));
    out.unread = std::max(fetched->count, out.letters.size());
    return out;
}

std::expected<std::vector<Letter>, std::string> fetch_unread_mail(const Mailbox& mailbox, const std::string& password,
                                                                  const MailOptions& options) {
    auto mail = read_unread_mail(mailbox, password, options);
    if (!mail) return std::unexpected(mail.error());
    return std::move(mail->letters);
}

std::string unread_count_text(std::size_t unread, std::size_t shown) {
    if (unread <= shown || shown == 0) return fmt::format("Непрочитанных писем: {}", unread);
    if (shown == 1) return fmt::format("Непрочитанных писем: {}, показано самое новое", unread);
    return fmt::format("Непрочитанных писем: {}, показаны {} самых новых", unread, shown);
}

}  // namespace kv::jobs
