#pragma once
// The IMAP syntax the exchange (imap.cpp) and the structure reader (structure.cpp) share: a cursor over one
// response with its literals inlined, building values only where asked and charging what they cost to a budget.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "jobs/mail/imap.h"
#include "jobs/mail/structure.h"

namespace kv::jobs::imap {

inline constexpr std::size_t kMaxDepth = 32;  // nesting of parenthesised lists

// What one answer (or one letter of it) may take: its bytes as they are read (a letter's: as they are kept), and
// the memory of what is made of them beyond their text (two bytes of "()" become a parsed value of 64 bytes and
// more), so the cap bounds the memory whatever the server sends.
struct Budget {
    std::size_t used = 0;
    std::size_t cap = kMaxAnswer;
    bool take(std::size_t n) {
        if (n > cap - used) return false;
        used += n;
        return true;
    }
};

struct Value {
    // Deep: a list nested past kMaxDepth, skipped whole (a letter's structure may nest that far).
    enum class Kind { Atom, String, Nil, List, Deep } kind = Kind::Atom;
    std::string text;
    std::vector<Value> items;
};

class Parser {
public:
    // With a budget, every value parsed is charged to it at what it costs beyond its text (whose bytes were
    // counted apart); past the budget `value` gives none and `over_budget` says why.
    explicit Parser(std::string_view raw, Budget* budget = nullptr) : s_(raw), budget_(budget) {}

    bool over_budget() const { return over_; }

    bool at_end() const { return i_ >= s_.size() || s_[i_] == '\r' || s_[i_] == '\n'; }
    bool eat(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool space() { return eat(' '); }

    // A run of atom characters; a "[...]" section inside it is taken whole, spaces included.
    std::string_view atom() {
        std::size_t start = i_;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '[') {
                auto close = s_.find(']', i_);
                if (close == std::string_view::npos) break;
                i_ = close + 1;
                continue;
            }
            if (c == ' ' || c == '(' || c == ')' || c == '{' || c == '"' || c == '\r' || c == '\n' || c == ']' ||
                static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                break;
            ++i_;
        }
        return s_.substr(start, i_ - start);
    }

    std::optional<std::uint32_t> number() {
        auto a = atom();
        std::uint32_t n = 0;
        if (a.empty() || a.size() > 10 || !std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), n);
        if (ec != std::errc() || end != a.data() + a.size()) return std::nullopt;
        return n;
    }

    std::optional<Value> value(std::size_t depth = 0) {
        if (i_ >= s_.size()) return std::nullopt;
        char c = s_[i_];
        if (c == '(') {
            if (depth >= kMaxDepth) {
                if (!skip_list()) return std::nullopt;
                return Value{Value::Kind::Deep, {}, {}};
            }
            ++i_;
            Value list{Value::Kind::List, {}, {}};
            if (eat(')')) return list;
            for (;;) {
                auto item = value(depth + 1);
                if (!item) return std::nullopt;
                // Its slot in the list, and as much again for the room a growing list keeps spare.
                if (!charge(2 * sizeof(Value))) return std::nullopt;
                list.items.push_back(std::move(*item));
                if (eat(')')) return list;
                // The parts of a multipart's structure follow each other without a space.
                if (i_ < s_.size() && s_[i_] == '(' && list.items.back().kind != Value::Kind::Atom) continue;
                if (!space()) return std::nullopt;
            }
        }
        if (c == '"') {
            ++i_;
            Value v{Value::Kind::String, {}, {}};
            while (i_ < s_.size()) {
                char d = s_[i_++];
                if (d == '"') {
                    if (!charge(spare(v.text))) return std::nullopt;
                    return v;
                }
                if (d == '\r' || d == '\n') return std::nullopt;
                if (d == '\\') {
                    if (i_ >= s_.size()) return std::nullopt;
                    d = s_[i_++];
                }
                v.text.push_back(d);
            }
            return std::nullopt;
        }
        if (c == '{') {
            ++i_;
            std::size_t start = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            std::size_t n = 0;
            auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, n);
            if (ec != std::errc() || i_ == start) return std::nullopt;
            eat('+');
            if (!eat('}')) return std::nullopt;
            eat('\r');
            if (!eat('\n')) return std::nullopt;
            if (n > s_.size() - i_) return std::nullopt;
            Value v{Value::Kind::String, std::string(s_.substr(i_, n)), {}};
            i_ += n;
            return v;
        }
        auto a = atom();
        if (a.empty()) return std::nullopt;
        if (text::ascii_iequals(a, "NIL")) return Value{Value::Kind::Nil, {}, {}};
        return Value{Value::Kind::Atom, std::string(a), {}};
    }

    // Past the balanced list that starts here, its strings and literals included, without recursion.
    bool skip_list() {
        std::size_t open = 0;
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (c == '(') {
                ++open;
                ++i_;
            } else if (c == ')') {
                ++i_;
                if (--open == 0) return true;
            } else if (c == '"') {
                ++i_;
                while (i_ < s_.size() && s_[i_] != '"') {
                    if (s_[i_] == '\\') ++i_;
                    ++i_;
                }
                if (i_ >= s_.size()) return false;
                ++i_;
            } else if (c == '{') {
                std::size_t start = ++i_;
                while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
                std::size_t n = 0;
                auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, n);
                if (ec != std::errc() || i_ == start) return false;
                eat('+');
                if (!eat('}')) return false;
                eat('\r');
                if (!eat('\n')) return false;
                if (n > s_.size() - i_) return false;
                i_ += n;
            } else {
                ++i_;
            }
        }
        return false;
    }

    bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool peek_at(std::size_t ahead, char c) const { return i_ + ahead < s_.size() && s_[i_ + ahead] == c; }

    // An atom starts here (NIL is none: a list may follow it without a space).
    bool at_atom() const {
        if (i_ >= s_.size() || s_[i_] == '(' || s_[i_] == '"' || s_[i_] == '{') return false;
        if (i_ + 3 <= s_.size() && text::ascii_iequals(s_.substr(i_, 3), "NIL")) {
            const std::size_t after = i_ + 3;
            if (after == s_.size() || std::string_view(" ()\r\n").find(s_[after]) != std::string_view::npos) return false;
        }
        return true;
    }

    // Past the value that starts here, building nothing of it.
    bool skip_value() {
        if (peek('(')) return skip_list();
        if (peek('"') || peek('{')) {
            // A string is built here only to be dropped: its bytes were counted as they came.
            Parser one(s_.substr(i_));
            if (!one.value()) return false;
            i_ += one.i_;
            return true;
        }
        return !atom().empty();
    }

    // The rest of the line without its line end.
    std::string_view rest() {
        auto end = s_.find_first_of("\r\n", i_);
        if (end == std::string_view::npos) end = s_.size();
        auto out = s_.substr(i_, end - i_);
        i_ = end;
        return out;
    }

private:
    bool charge(std::size_t n) {
        if (!budget_ || budget_->take(n)) return true;
        over_ = true;
        return false;
    }
    // What a string built a byte at a time holds beyond its text.
    static std::size_t spare(const std::string& s) { return s.capacity() - s.size(); }

    std::string_view s_;
    std::size_t i_ = 0;
    Budget* budget_ = nullptr;
    bool over_ = false;
};

// The structure at the cursor, a list or anything else (read as an unreadable part), its kept parts charged to
// `answer` when there is one; none when its syntax is broken or the budget is spent (`over_budget` then set).
std::optional<BodyPart> read_structure(Parser& p, Budget* answer, bool& over_budget);

}  // namespace kv::jobs::imap
