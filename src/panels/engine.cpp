#include "panels/engine.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>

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

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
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
    const std::string lower = ascii_lower(s);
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
    return std::pair{ascii_lower(trimmed), value};
}

std::expected<Answer, PanelError> fetch_source(const Panel& panel, const FetchOptions& options) {
    HttpRequest request;
    request.url = panel.url;
    if (panel.auth_header && panel.secret_name) {
        // No key stored, or a store that cannot be read: the source's own refusal is what the user sees.
        if (std::optional<std::string> key = secret_get(*panel.secret_name)) {
            auto header = check_auth_header(*panel.auth_header, *key);
            if (!header) return std::unexpected(header.error());
            request.headers.push_back(std::move(*header));
        }
    }
    auto client = panel_client(options.timeout);
    if (!client) return std::unexpected(PanelError::network(client.error().message()));
    auto response = client->send(request);
    if (!response) return std::unexpected(PanelError::network(response.error().message()));
    if (response->status < 200 || response->status > 299)
        return std::unexpected(PanelError::http_status(static_cast<std::uint16_t>(response->status)));
    auto value = json::parse(response->body);
    if (!value) return std::unexpected(PanelError::not_json());
    auto answer = json::to_sorted(std::move(*value));
    if (!answer) return std::unexpected(PanelError::not_json());
    return std::move(*answer);
}

namespace {

// The value a path names inside `value`, or nullptr; json_path copies it out.
const Answer* find_path(const Answer& value, std::string_view path) {
    const Answer* current = &value;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        if (dot == std::string_view::npos) dot = path.size();
        const std::string piece = text::trim(path.substr(start, dot - start));
        start = dot + 1;
        if (piece.empty()) continue;
        if (std::optional<std::uint64_t> index = index_piece(piece)) {
            if (!current->is_array() || *index >= current->size()) return nullptr;
            current = &(*current)[static_cast<std::size_t>(*index)];
        } else {
            if (!current->is_object()) return nullptr;
            auto it = current->find(piece);
            if (it == current->end()) return nullptr;
            current = &*it;
        }
    }
    return current;
}

}  // namespace

std::optional<Answer> json_path(const Answer& value, std::string_view path) {
    if (const Answer* found = find_path(value, path)) return *found;
    return std::nullopt;
}

std::optional<double> value_number(const Answer& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_string()) return std::nullopt;
    std::string s = text::trim(value.get_ref<const std::string&>());
    std::replace(s.begin(), s.end(), ',', '.');
    return parse_decimal(s);
}

std::expected<Series, PanelError> apply_rule(const Spec& spec, const Answer& value) {
    const Answer* node = text::is_blank(spec.items) ? &value : find_path(value, spec.items);
    if (!node) return std::unexpected(PanelError::no_data(spec.items));
    Series series{spec.title, spec.shape, {}, {}, spec.unit};

    if (spec.shape == Shape::number) {
        const Answer* found = find_path(*node, spec.value);
        std::optional<double> n = value_number(found ? *found : *node);
        if (!n) return std::unexpected(PanelError::no_data(spec.value));
        series.labels.emplace_back();
        series.values.push_back(*n);
        return series;
    }

    if (!spec.points.empty()) {
        std::string paths;
        for (const Point& p : spec.points) {
            paths += paths.empty() ? p.value : ", " + p.value;
            const Answer* found = find_path(*node, p.value);
            if (!found) continue;
            std::optional<double> n = value_number(*found);
            if (!n) continue;
            series.labels.push_back(p.label);
            series.values.push_back(*n);
        }
        if (series.values.empty()) return std::unexpected(PanelError::no_data(paths));
        return series;
    }

    if (!node->is_array()) return std::unexpected(PanelError::no_data(spec.items));
    for (const Answer& element : *node) {
        const Answer* found = find_path(element, spec.value);
        if (!found) continue;
        std::optional<double> n = value_number(*found);
        if (!n) continue;
        const Answer* label = find_path(element, spec.label);
        series.labels.push_back(label ? label_text(*label) : std::to_string(series.values.size() + 1));
        series.values.push_back(*n);
    }
    if (series.values.empty()) return std::unexpected(PanelError::no_data(spec.value));
    return series;
}

std::string compact_text(const Answer& value) {
    auto text = json::to_compact(json::Json(value));
    return text ? std::move(*text) : value.dump();
}

}  // namespace kv::panels
