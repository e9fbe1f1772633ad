#include "jobs/mail/structure.h"

#include <charconv>

#include "base/text.h"
#include "jobs/mail/imap.h"
#include "jobs/mail/syntax.h"
#include "jobs/mail/text.h"

namespace kv::jobs::imap {

namespace {

// What a letter's structure is read into: no letter has this many parts, nor a part this many parameters.
constexpr std::size_t kMaxParts = 1000;
constexpr std::size_t kMaxParams = 64;
// What one letter's parts may take of memory: the 25 letters' structures together keep half the answer's budget
// at most, so however wide one letter is, the others are read.
constexpr std::size_t kMaxStructureBytes = kMaxAnswer / (2 * kMaxLetters);

// A letter's structure, read straight into its parts: only what is kept is built. The parts past the letter's own
// bounds (kMaxParts of them, or kMaxStructureBytes of memory) and the items no part needs (envelopes, MD5s,
// languages) are skipped as they are read, so one letter of thousands of parts costs the others nothing.

class StructureReader {
public:
    // `answer`: the answer's budget, charged with what the kept parts cost in memory; none for a value alone.
    StructureReader(Parser& p, Budget* answer) : p_(p), answer_(answer) {}

    // The structure at the cursor, a list or anything else (read as an unreadable part); none when its syntax is
    // broken or the answer's budget is spent (`over_budget`).
    std::optional<BodyPart> read() {
        BodyPart part;
        if (!p_.peek('(')) {
            part.unreadable = true;
            if (!p_.skip_value()) return std::nullopt;
            return part;
        }
        ++parts_;
        if (!take(sizeof(BodyPart)) || !body(part, 0)) return std::nullopt;
        return part;
    }

    bool over_budget() const { return over_; }

private:
    // Room for `n` bytes more of this letter's parts; past its bound nothing more is kept.
    bool room(std::size_t n) const { return n <= kMaxStructureBytes - used_; }
    // Taken once there was room; the answer's budget spent ends the read.
    bool take(std::size_t n) {
        used_ += n;
        if (answer_ && !answer_->take(n)) {
            over_ = true;
            return false;
        }
        return true;
    }
    // A part kept in its parent's list (and as much again for the room a growing list keeps spare).
    bool room_for_part() const { return parts_ < kMaxParts && room(2 * sizeof(BodyPart)); }

    // The list at the cursor, one call of `item(index)` for each of its items; items follow each other after a
    // space, or without one where a list follows anything but an atom.
    template <class F>
    bool each(F&& item) {
        if (!p_.eat('(')) return false;
        if (p_.eat(')')) return true;
        for (std::size_t i = 0;; ++i) {
            const bool atom = p_.at_atom();
            if (!item(i)) return false;
            if (p_.eat(')')) return true;
            if (!atom && p_.peek('(')) continue;
            if (!p_.space()) return false;
        }
    }

    // A string, an atom or NIL as text (none for NIL or a list, which is skipped).
    bool scalar(std::optional<std::string>& out) {
        out.reset();
        if (p_.peek('(')) return p_.skip_list();
        auto v = p_.value();
        if (!v) return false;
        if (v->kind == Value::Kind::String || v->kind == Value::Kind::Atom) out = std::move(v->text);
        return true;
    }

    // "(name value name value ...)", the names in lower case, while the letter has room for them.
    bool params(BodyPart& part) {
        if (!p_.peek('(')) return p_.skip_value();
        std::optional<std::string> name;
        return each([&](std::size_t i) {
            if (part.params.size() >= kMaxParams || !room(2 * sizeof(part.params[0]))) return p_.skip_value();
            std::optional<std::string> v;
            if (!scalar(v)) return false;
            if (i % 2 == 0) {
                name = std::move(v);
            } else if (name && v) {
                if (!take(2 * sizeof(part.params[0]))) return false;
                part.params.emplace_back(text::ascii_lower(*name), std::move(*v));
            }
            return true;
        });
    }

    // body-fld-dsp: ("attachment" (params)) or NIL.
    bool disposition(BodyPart& part) {
        if (!p_.peek('(')) return p_.skip_value();
        return each([&](std::size_t i) {
            if (i > 0) return p_.skip_value();
            std::optional<std::string> v;
            if (!scalar(v)) return false;
            if (v) part.disposition = text::ascii_lower(*v);
            return true;
        });
    }

    // A part inside this one (a multipart's, or a forwarded letter's), or skipped when the letter has no room.
    bool inner(BodyPart& part, std::size_t depth) {
        if (!room_for_part()) return p_.skip_value();
        ++parts_;
        if (!take(2 * sizeof(BodyPart))) return false;
        BodyPart& in = part.parts.emplace_back();
        if (!p_.peek('(')) {
            in.unreadable = true;
            return p_.skip_value();
        }
        return body(in, depth + 1);
    }

    // The part at the cursor, a list.
    bool body(BodyPart& part, std::size_t depth) {
        if (depth >= kMaxDepth || p_.peek_at(1, ')')) {
            part.unreadable = true;
            return p_.skip_list();
        }
        if (p_.peek_at(1, '(')) {
            // A multipart: its parts, then its subtype and its extension data.
            part.type = "multipart";
            std::optional<std::size_t> first;  // the index of the subtype
            bool ok = each([&](std::size_t i) {
                if (!first && p_.peek('(')) return inner(part, depth);
                if (!first) first = i;
                std::optional<std::string> v;
                if (i == *first) {
                    if (!scalar(v)) return false;
                    if (v) part.subtype = text::ascii_lower(*v);
                    return true;
                }
                if (i == *first + 1) return params(part);
                if (i == *first + 2) return disposition(part);
                return p_.skip_value();
            });
            part.parts.shrink_to_fit();
            return ok;
        }
        std::size_t items = 0;
        bool type_text = false, subtype_text = false;
        bool ok = each([&](std::size_t i) {
            items = i + 1;
            const bool letter = part.type == "message" && part.subtype == "rfc822";
            std::optional<std::string> v;
            const bool atom = p_.at_atom();
            switch (i) {
                case 0:
                case 1:
                case 3:
                case 5:
                case 6:
                    if (!scalar(v)) return false;
                    if (i == 0 && v) part.type = text::ascii_lower(*v), type_text = true;
                    if (i == 1 && v) part.subtype = text::ascii_lower(*v), subtype_text = true;
                    if (i == 3 && v) part.id = std::move(*v);
                    if (i == 5 && v) part.encoding = text::ascii_lower(*v);
                    if (i == 6 && v && atom) {
                        std::uint64_t n = 0;
                        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
                        if (ec == std::errc() && end == v->data() + v->size()) part.octets = n;
                    }
                    return true;
                case 2: return params(part);
                default: break;
            }
            // The extension data follows the lines of a text part, and the envelope, body and lines of a letter
            // inside.
            if (letter && i == 8) return inner(part, depth);
            const std::size_t ext = part.type == "text" ? 8 : letter ? 10 : 7;
            if (i == ext + 1) return disposition(part);
            return p_.skip_value();
        });
        if (!ok) return false;
        if (items < 7 || !type_text || !subtype_text) part = BodyPart{.unreadable = true};
        return true;
    }

    Parser& p_;
    Budget* answer_;
    std::size_t parts_ = 0;
    std::size_t used_ = 0;
    bool over_ = false;
};



// The multipart/mixed a part is shown in, and which of its parts holds it.
struct ShownIn {
    const BodyPart* mixed = nullptr;
    std::string section;  // of the multipart
    std::size_t index = 0;
};

struct Candidate {
    TextSection text;
    ShownIn in;
};

struct Chosen {
    std::optional<Candidate> plain, html;
    std::optional<TextSection> forwarded;  // the first letter inside that is no attachment, its section
};

std::string child_section(const std::string& section, std::size_t i) {
    return section.empty() ? std::to_string(i + 1) : section + "." + std::to_string(i + 1);
}

void choose(const BodyPart& p, const std::string& section, Chosen& chosen, const ShownIn& in, int depth) {
    if (chosen.plain || p.unreadable || p.disposition == "attachment" || depth > 64) return;
    if (p.type == "text") {
        // A text in an encoding we cannot undo shows nothing readable: another part is the letter's text.
        if (!readable_encoding(p.encoding)) return;
        if (p.subtype == "plain") chosen.plain = Candidate{{section, p, {}}, in};
        else if (p.subtype == "html" && !chosen.html) chosen.html = Candidate{{section, p, {}}, in};
        return;
    }
    // A letter forwarded inside holds its own text, not this letter's.
    if (p.type == "message" && p.subtype == "rfc822") {
        if (!chosen.forwarded) chosen.forwarded = TextSection{section, p, {}};
        return;
    }
    if (p.type != "multipart") return;
    if (p.subtype != "related") {
        // Alternatives are one thing shown, its plain text preferred; the parts of any other multipart are shown
        // in turn, and the first text among them is the letter's (a list's footer after an HTML letter is none).
        const bool in_turn = p.subtype != "alternative";
        for (std::size_t i = 0; i < p.parts.size() && !chosen.plain && !(in_turn && chosen.html); ++i)
            choose(p.parts[i], child_section(section, i), chosen, in_turn ? ShownIn{&p, section, i} : in, depth + 1);
        return;
    }
    // Of related parts only the start shows: the one its "start" names, else the first.
    if (p.parts.empty()) return;
    std::size_t start = 0;
    if (auto id = p.param("start"); !id.empty()) {
        for (std::size_t i = 0; i < p.parts.size(); ++i)
            if (p.parts[i].id == id) {
                start = i;
                break;
            }
    }
    choose(p.parts[start], child_section(section, start), chosen, in, depth + 1);
}

// Whether the header block holds a field of that name (ASCII case ignored).
bool has_field(std::string_view header, std::string_view name) {
    std::size_t at = 0;
    while (at < header.size()) {
        std::string_view line = text::next_line(header, at);
        if (line.empty()) break;  // the end of the header block
        auto colon = line.find(':');
        if (colon != std::string_view::npos && text::ascii_iequals(text::trim(line.substr(0, colon)), name)) return true;
    }
    return false;
}

}  // namespace

bool says_less_than(const BodyPart& body, const std::optional<std::string>& header) {
    if (!header || body.type != "text" || !body.params.empty()) return false;
    return !has_field(*header, "MIME-Version") &&
           (has_field(*header, "Content-Type") || has_field(*header, "Content-Transfer-Encoding"));
}

namespace {

bool is_short(const BodyPart& p) { return p.octets && *p.octets <= kShortTextOctets; }

// The text part of `p` (its section given; a multipart at the top has none). `whole`: `p` is all there is to
// show, so a short part has the parts shown after it, and a forwarded letter alone is read.
std::optional<TextSection> text_in(const BodyPart& p, const std::string& section, bool whole, int depth) {
    Chosen chosen;
    choose(p, section, chosen, ShownIn{}, depth);
    std::optional<Candidate> found = chosen.plain ? std::move(chosen.plain) : std::move(chosen.html);
    if (!found) {
        // A letter of nothing but a letter inside shows that one's text, as a mail program shows it inline.
        if (!whole || !chosen.forwarded || chosen.forwarded->part.parts.size() != 1 || depth > 64) return std::nullopt;
        const BodyPart& inner = chosen.forwarded->part.parts[0];
        const std::string& at = chosen.forwarded->section;
        return text_in(inner, inner.type == "multipart" ? at : at + ".1", whole, depth + 1);
    }
    TextSection out = std::move(found->text);
    if (!whole || !found->in.mixed) return out;
    const BodyPart* last = &out.part;
    for (std::size_t i = found->in.index + 1; i < found->in.mixed->parts.size() && out.then.size() < kMaxTextsAfter; ++i) {
        if (!is_short(*last)) break;
        const BodyPart& next = found->in.mixed->parts[i];
        auto text = text_in(next, child_section(found->in.section, i), false, depth + 1);
        if (!text) continue;
        out.then.push_back(std::move(*text));
        last = &out.then.back().part;
    }
    return out;
}

}  // namespace

std::optional<BodyPart> read_structure(Parser& p, Budget* answer, bool& over_budget) {
    StructureReader reader(p, answer);
    auto part = reader.read();
    over_budget = reader.over_budget();
    return part;
}

std::string BodyPart::param(std::string_view name) const {
    for (const auto& [k, v] : params)
        if (text::ascii_iequals(k, name)) return v;
    return {};
}

std::optional<BodyPart> body_structure(std::string_view value) {
    Parser p(value);
    if (!p.peek('(')) return std::nullopt;
    bool over = false;
    auto part = read_structure(p, nullptr, over);
    if (!part || part->unreadable) return std::nullopt;
    return part;
}

std::optional<TextSection> text_section(const BodyPart& body) {
    // A letter that is no multipart has its text as part 1.
    return text_in(body, body.type == "multipart" ? "" : "1", true, 0);
}

}  // namespace kv::jobs::imap
