#include "panels/engine.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

#include "base/json_index.h"
#include "base/text.h"
#include "settings/http_client.h"
#include "settings/secrets.h"

namespace kv::panels {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path piece read as an array index: digits, one leading "+" allowed, no overflow.
std::optional<std::uint64_t> index_piece(std::string_view piece) {
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (!all_digits(piece)) return std::nullopt;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return n;
}

// The decimal exponent of a number text that from_chars found out of range: above zero it overflowed.
bool overflowed(std::string_view digits) {
    long exponent = 0;
    if (auto e = digits.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view exp = digits.substr(e + 1);
        bool negative = exp.starts_with('-');
        if (exp.starts_with('-') || exp.starts_with('+')) exp.remove_prefix(1);
        long n = 0;
        auto [end, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), n);
        if (ec == std::errc::result_out_of_range) n = std::numeric_limits<long>::max() / 2;
        exponent = negative ? -n : n;
        digits = digits.substr(0, e);
    }
    std::string_view whole = digits.substr(0, digits.find('.'));
    std::string_view fraction = digits.size() > whole.size() ? digits.substr(whole.size() + 1) : std::string_view{};
    auto first = whole.find_first_not_of('0');
    if (first != std::string_view::npos) return static_cast<long>(whole.size() - first) + exponent > 0;
    auto lead = fraction.find_first_not_of('0');
    return -static_cast<long>(lead == std::string_view::npos ? fraction.size() : lead) + exponent > 0;
}

// Decimal text as a number: an optional sign, digits with at most one point, an optional exponent, or the words
// for infinity and not-a-number in any case; the whole text must be the number.
std::optional<double> parse_decimal(std::string_view s) {
    bool negative = false;
    if (s.starts_with('+') || s.starts_with('-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
    const std::string lower = text::ascii_lower(s);
    if (lower == "inf" || lower == "infinity")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Only digits, one point and an exponent are left for from_chars, which would take more ("nan(…)", hex).
    for (char c : lower)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-')) return std::nullopt;
    double d = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
    if (end != s.data() + s.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) d = overflowed(s) ? std::numeric_limits<double>::infinity() : 0.0;
    else if (ec != std::errc()) return std::nullopt;
    return negative ? -d : d;
}

// The panels' own client, one per time limit and kept, so a source's connection is reused from one listing to
// the next: no User-Agent, no proxy of the settings, and no redirect that could carry a key to another host.
std::expected<HttpClient, HttpError> panel_client(std::chrono::milliseconds timeout) {
    static std::mutex m;
    static std::map<std::chrono::milliseconds::rep, HttpClient> clients;
    std::lock_guard lock(m);
    if (auto it = clients.find(timeout.count()); it != clients.end()) return it->second;
    HttpClientBuilder builder;
    builder.timeout = timeout;
    builder.max_redirects = 0;
    auto client = HttpClient::build(std::move(builder));
    if (client) clients.emplace(timeout.count(), *client);
    return client;
}

std::string label_text(const Answer& label) {
    if (label.is_string()) return label.get<std::string>();
    return compact_text(label);
}

}  // namespace

std::string PanelError::message() const {
    switch (kind) {
        case Kind::Status: return fmt::format("источник ответил {}", status);
        case Kind::NoData: return fmt::format("в ответе нет данных по пути «{}»", detail);
        case Kind::Network: return fmt::format("сеть: {}", detail);
        case Kind::BadHeader: return fmt::format("заголовок доступа не годится: {}", detail);
        case Kind::TooLarge:
            return fmt::format("ответ источника больше {} — для панели это слишком много", byte_size_text(kSourceBodyLimit));
        case Kind::NotJson: break;
    }
    return "ответ не разобрался как JSON";
}

std::expected<std::pair<std::string, std::string>, PanelError> check_auth_header(std::string_view name,
                                                                                 std::string_view key) {
    const std::string trimmed = text::trim(name);
    if (trimmed.find_first_of(": ") != std::string::npos)
        return std::unexpected(PanelError::bad_header(fmt::format(
            "«{}» — это не имя заголовка. Имя пишется отдельно (например,              Authorization), а значение "
            "берётся из ключа",
            trimmed)));
    if (!is_http_token(trimmed))
        return std::unexpected(PanelError::bad_header(fmt::format("имя «{}» недопустимо", trimmed)));
    const std::string value = text::trim(key);
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c != 127)))
            return std::unexpected(
                PanelError::bad_header("в ключе есть символы, которых в заголовке быть не может"));
    return std::pair{text::ascii_lower(trimmed), value};
}

namespace {

// The body of a successful GET of the panel's source.
std::expected<std::string, PanelError> fetch_body(const Panel& panel, const FetchOptions& options) {
    HttpRequest request;
    request.url = panel.url;
    if (panel.auth_header && panel.secret_name) {
        // No key stored, or a store that cannot be read: the source's own refusal is what the user sees.
        if (std::optional<std::string> key = secret_get(*panel.secret_name)) {
            auto header = check_auth_header(*panel.auth_header, *key);
            if (!header) return std::unexpected(header.error());
            request.headers.push_back(std::move(*header));
            request.holds_secret = true;  // a header of any name the user chose carries the key
        }
    }
    request.body_limit = kSourceBodyLimit;
    auto client = panel_client(options.timeout);
    if (!client) return std::unexpected(PanelError::network(client.error().message()));
    auto response = client->send(request);
    if (!response && response.error().kind == HttpError::TooLarge) return std::unexpected(PanelError::too_large());
    if (!response) return std::unexpected(PanelError::network(response.error().message()));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(PanelError::http_status(static_cast<std::uint16_t>(response->status)));
    return std::move(response->body);
}

// A body read whole by the strict reader; the index leaves only the rare texts it does not take to it.
std::expected<Answer, PanelError> read_answer(std::string_view body) {
    auto value = json::parse(body);
    if (!value) return std::unexpected(PanelError::not_json());
    auto answer = json::to_sorted(std::move(*value));
    if (!answer) return std::unexpected(PanelError::not_json());
    return std::move(*answer);
}

}  // namespace

std::expected<Answer, PanelError> fetch_source(const Panel& panel, const FetchOptions& options) {
    auto body = fetch_body(panel, options);
    if (!body) return std::unexpected(body.error());
    if (auto index = json::Index::build(*body)) return index->sorted(0);
    return read_answer(*body);
}

std::expected<Series, PanelError> fetch_series(const Panel& panel, const Spec& spec, const FetchOptions& options) {
    auto body = fetch_body(panel, options);
    if (!body) return std::unexpected(body.error());
    // The listing reads only what the rule names: the index checks the whole text but builds no tree.
    if (auto index = json::Index::build(*body)) return apply_rule(spec, *index);
    auto answer = read_answer(*body);
    if (!answer) return std::unexpected(answer.error());
    return apply_rule(spec, *answer);
}

namespace {

// What apply_rule walks: a parsed answer, or the index of a fetched text. Both give the same values: objects
// looked up by their last member of a key, numbers as the reader holds them.
struct Tree {
    const Answer* v;
};
struct Indexed {
    const json::Index* ix;
    json::Index::Node n;
};

bool is_array(Tree t) { return t.v->is_array(); }
bool is_array(Indexed t) { return t.ix->kind(t.n) == json::Index::Kind::Array; }

std::optional<Tree> element(Tree t, std::uint64_t i) {
    if (!t.v->is_array() || i >= t.v->size()) return std::nullopt;
    return Tree{&(*t.v)[static_cast<std::size_t>(i)]};
}
std::optional<Indexed> element(Indexed t, std::uint64_t i) {
    if (auto n = t.ix->element(t.n, i)) return Indexed{t.ix, *n};
    return std::nullopt;
}

std::optional<Tree> member(Tree t, const std::string& key) {
    if (!t.v->is_object()) return std::nullopt;
    auto it = t.v->find(key);
    if (it == t.v->end()) return std::nullopt;
    return Tree{&*it};
}
std::optional<Indexed> member(Indexed t, const std::string& key) {
    if (auto n = t.ix->member(t.n, key)) return Indexed{t.ix, *n};
    return std::nullopt;
}

template <class F>
void each_element(Tree t, F f) {
    for (const Answer& item : *t.v) f(Tree{&item});
}
template <class F>
void each_element(Indexed t, F f) {
    for (json::Index::Node item = t.n + 1; item < t.ix->next(t.n); item = t.ix->next(item)) f(Indexed{t.ix, item});
}

// Decimal text as a chart number: trimmed, a comma taken as the point.
std::optional<double> text_number(std::string_view text) {
    std::string s = text::trim(text);
    std::replace(s.begin(), s.end(), ',', '.');
    return parse_decimal(s);
}

std::optional<double> number_of(Tree t) { return value_number(*t.v); }
std::optional<double> number_of(Indexed t) {
    switch (t.ix->kind(t.n)) {
        case json::Index::Kind::Number: return t.ix->number(t.n);
        case json::Index::Kind::True: return 1.0;
        case json::Index::Kind::False: return 0.0;
        case json::Index::Kind::String: return text_number(t.ix->string(t.n));
        default: return std::nullopt;
    }
}

std::string label_of(Tree t) { return label_text(*t.v); }
std::string label_of(Indexed t) {
    if (t.ix->kind(t.n) == json::Index::Kind::String) return t.ix->string(t.n);
    return compact_text(t.ix->sorted(t.n));
}

// A dotted path read once, so a rule walks a thousand elements without taking its paths apart each time.
struct Path {
    struct Piece {
        std::optional<std::uint64_t> index;  // a piece of digits: an array index only
        std::string key;                     // any other piece: a member key
    };
    std::vector<Piece> pieces;

    explicit Path(std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t dot = path.find('.', start);
            if (dot == std::string_view::npos) dot = path.size();
            std::string piece = text::trim(path.substr(start, dot - start));
            start = dot + 1;
            if (piece.empty()) continue;
            std::optional<std::uint64_t> index = index_piece(piece);
            pieces.push_back({index, index ? std::string() : std::move(piece)});
        }
    }
};

// The value a path names inside `current`, or none.
template <class V>
std::optional<V> find_path(V current, const Path& path) {
    for (const Path::Piece& piece : path.pieces) {
        std::optional<V> next = piece.index ? element(current, *piece.index) : member(current, piece.key);
        if (!next) return std::nullopt;
        current = *next;
    }
    return current;
}

template <class V>
std::expected<Series, PanelError> apply_rule_to(const Spec& spec, V value) {
    const std::optional<V> node =
        text::is_blank(spec.items) ? std::optional<V>(value) : find_path(value, Path(spec.items));
    if (!node) return std::unexpected(PanelError::no_data(spec.items));
    Series series{spec.title, spec.shape, {}, {}, spec.unit};
    const Path value_path(spec.value);

    if (spec.shape == Shape::number) {
        const std::optional<V> found = find_path(*node, value_path);
        std::optional<double> n = number_of(found ? *found : *node);
        if (!n) return std::unexpected(PanelError::no_data(spec.value));
        series.labels.emplace_back();
        series.values.push_back(*n);
        return series;
    }

    if (!spec.points.empty()) {
        std::string paths;
        for (const Point& p : spec.points) {
            paths += paths.empty() ? p.value : ", " + p.value;
            const std::optional<V> found = find_path(*node, Path(p.value));
            if (!found) continue;
            std::optional<double> n = number_of(*found);
            if (!n) continue;
            series.labels.push_back(p.label);
            series.values.push_back(*n);
        }
        if (series.values.empty()) return std::unexpected(PanelError::no_data(paths));
        return series;
    }

    if (!is_array(*node)) return std::unexpected(PanelError::no_data(spec.items));
    const Path label_path(spec.label);
    each_element(*node, [&](V element) {
        const std::optional<V> found = find_path(element, value_path);
        if (!found) return;
        std::optional<double> n = number_of(*found);
        if (!n) return;
        const std::optional<V> label = find_path(element, label_path);
        series.labels.push_back(label ? label_of(*label) : std::to_string(series.values.size() + 1));
        series.values.push_back(*n);
    });
    if (series.values.empty()) return std::unexpected(PanelError::no_data(spec.value));
    return series;
}

}  // namespace

std::optional<Answer> json_path(const Answer& value, std::string_view path) {
    if (auto found = find_path(Tree{&value}, Path(path))) return *found->v;
    return std::nullopt;
}

std::optional<double> value_number(const Answer& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_string()) return std::nullopt;
    return text_number(value.get_ref<const std::string&>());
}

std::expected<Series, PanelError> apply_rule(const Spec& spec, const Answer& value) {
    return apply_rule_to(spec, Tree{&value});
}

std::expected<Series, PanelError> apply_rule(const Spec& spec, const json::Index& answer) {
    return apply_rule_to(spec, Indexed{&answer, 0});
}

std::string compact_text(const Answer& value) {
    auto text = json::to_compact(json::Json(value));
    return text ? std::move(*text) : value.dump();
}

}  // namespace kv::panels
