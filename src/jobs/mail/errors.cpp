#include "jobs/mail/errors.h"

#include <optional>

#include <fmt/format.h>

#include "base/library_text.h"

namespace kv::jobs {

namespace {

constexpr std::string_view kLoginHead = "почта не пустила: ";

std::string with_words(std::string_view sentence, std::string_view words) {
    if (words.empty()) return std::string(sentence);
    return fmt::format("{}. Ответ сервера: {}", sentence, words);
}

// "Invalid character '\n' in argument 'username' of command 'LOGIN'": the field is named, never its value.
std::string bad_character(std::string_view text) {
    auto argument = [&](std::string_view name) { return text.find("argument '" + std::string(name) + "'") != text.npos; };
    if (argument("username")) return "в имени пользователя есть перевод строки — сохраните ящик заново без него";
    if (argument("password")) return "в пароле есть перевод строки — сохраните пароль заново без него";
    if (argument("mailbox")) return "в имени папки есть перевод строки — папку нужно указать одной строкой";
    return "в запросе к почте есть перевод строки";
}

std::string reason(std::string_view text) {
    auto after = [&](std::string_view head) -> std::optional<std::string_view> {
        if (!text.starts_with(head)) return std::nullopt;
        return text.substr(head.size());
    };
    if (auto rest = after("IO error: ")) {
        constexpr std::string_view bad_name = "Invalid domain name (";
        if (rest->starts_with(bad_name)) {
            auto host = rest->substr(rest->find("): ") == std::string_view::npos ? rest->size() : rest->find("): ") + 3);
            return fmt::format("сбой соединения с почтой: имя сервера «{}» недопустимо — проверьте адрес ящика", host);
        }
        return fmt::format("сбой соединения с почтой: {}", russian_library_text(*rest));
    }
    if (text == "StartTls is not available on the server")
        return "сервер не предлагает на этом порту защищённое соединение (STARTTLS) — укажите порт 993 или другой "
               "порт сервера с TLS";
    if (auto words = after("No Response: ")) return with_words("почтовый сервер отказал в чтении ящика", *words);
    if (auto words = after("Bad Response: ")) return with_words("почтовый сервер не понял запрос", *words);
    if (auto words = after("Bye Response: ")) return with_words("почтовый сервер закрыл соединение", *words);
    if (auto rest = after("Unexpected Response: ")) {
        if (rest->starts_with("answer over ") && rest->ends_with(" bytes"))
            return fmt::format("ответ почтового сервера больше {} байт", rest->substr(12, rest->size() - 18));
        if (rest->starts_with("literal of ") && rest->ends_with(" bytes"))
            return fmt::format("в ответе почтового сервера кусок в {} байт — больше допустимого",
                               rest->substr(11, rest->size() - 17));
        return with_words("почтовый сервер ответил не по правилам IMAP", *rest);
    }
    if (auto tag = after("Mismatched Tag: "))
        return fmt::format("почтовый сервер ответил не на тот запрос (метка {})", *tag);
    if (text == "Unable to parse status response") return "ответ почтового сервера не разобрать";
    if (text == "Unable to parse data as UTF-8 text") return "в ответе почтового сервера текст не в UTF-8";
    if (text == "Connection Lost") return "почтовый сервер оборвал соединение";
    if (text.starts_with("Invalid character ")) return bad_character(text);
    return russian_library_text(text);
}

}  // namespace

std::string russian_mail_error(std::string_view text) {
    if (!text.starts_with(kLoginHead)) return reason(text);
    std::string_view rest = text.substr(kLoginHead.size());
    constexpr std::string_view refused = "No Response: ";
    if (rest.starts_with(refused))
        return fmt::format("{}{}", kLoginHead,
                           with_words("логин или пароль не подошёл — проверьте адрес ящика и пароль",
                                      rest.substr(refused.size())));
    constexpr std::string_view bad = "Bad Response: ";
    if (rest.starts_with(bad))
        return fmt::format("{}{}", kLoginHead, with_words("сервер не принял команду входа", rest.substr(bad.size())));
    return fmt::format("{}{}", kLoginHead, reason(rest));
}

}  // namespace kv::jobs
