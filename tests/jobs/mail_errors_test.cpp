// What the mail check's card and a job's facts say for each failure the IMAP client gives.
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "jobs/mail/imap.h"
#include "jobs/mail/errors.h"

namespace {

TEST(MailErrors, EachClientTextReadsRussianWithTheServersWordsAfterIt) {
    struct Row {
        std::string_view client;
        std::string_view shown;
    };
    const Row rows[] = {
        {"почта не пустила: No Response: Authentication failed.",
         "почта не пустила: логин или пароль не подошёл — проверьте адрес ящика и пароль. Ответ сервера: "
         "Authentication failed."},
        {"почта не пустила: No Response: ",
         "почта не пустила: логин или пароль не подошёл — проверьте адрес ящика и пароль"},
        {"почта не пустила: Bad Response: bad syntax",
         "почта не пустила: сервер не принял команду входа. Ответ сервера: bad syntax"},
        {"почта не пустила: Bye Response: going away",
         "почта не пустила: почтовый сервер закрыл соединение. Ответ сервера: going away"},
        {"почта не пустила: Connection Lost", "почта не пустила: почтовый сервер оборвал соединение"},
        {"почта не пустила: Invalid character '\\n' in argument 'username' of command 'LOGIN'",
         "почта не пустила: в имени пользователя есть перевод строки — сохраните ящик заново без него"},
        {"почта не пустила: Invalid character '\\r' in argument 'password' of command 'LOGIN'",
         "почта не пустила: в пароле есть перевод строки — сохраните пароль заново без него"},
        {"Invalid character '\\r' in argument 'mailbox' of command 'SELECT'",
         "в имени папки есть перевод строки — папку нужно указать одной строкой"},
        {"StartTls is not available on the server",
         "сервер не предлагает на этом порту защищённое соединение (STARTTLS) — укажите порт 993 или другой порт "
         "сервера с TLS"},
        {"No Response: Mailbox doesn't exist: Nope",
         "почтовый сервер отказал в чтении ящика. Ответ сервера: Mailbox doesn't exist: Nope"},
        {"Unexpected Response: answer over 16777216 bytes", "ответ почтового сервера больше 16777216 байт"},
        {"Unexpected Response: literal of 2000000 bytes",
         "в ответе почтового сервера кусок в 2000000 байт — больше допустимого"},
        {"Unexpected Response: * 1 FOO", "почтовый сервер ответил не по правилам IMAP. Ответ сервера: * 1 FOO"},
        {"Mismatched Tag: A9", "почтовый сервер ответил не на тот запрос (метка A9)"},
        {"Unable to parse status response", "ответ почтового сервера не разобрать"},
        {"Unable to parse data as UTF-8 text", "в ответе почтового сервера текст не в UTF-8"},
        // the connection's reasons: the head is said in Russian, the system's text after it too
        {"IO error: сервер ответил не по TLS", "сбой соединения с почтой: сервер ответил не по TLS"},
        {"IO error: certificate verify failed: self-signed certificate",
         "сбой соединения с почтой: сертификат сервера не прошёл проверку — сертификат самоподписанный"},
        {"IO error: Invalid domain name (invalid character): bad_host!",
         "сбой соединения с почтой: имя сервера «bad_host!» недопустимо — проверьте адрес ящика"},
        // texts that are Russian already pass unchanged
        {"прервано: Korvane завершает работу", "прервано: Korvane завершает работу"},
        {"соединение отклонено", "соединение отклонено"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.client);
        EXPECT_EQ(kv::jobs::russian_mail_error(row.client), row.shown);
    }
}

// The client's own refusal of a line break, not a copy of its wording, is what the table above reads.
TEST(MailErrors, TheClientsLineBreakRefusalNamesTheFieldNotItsValue) {
    for (auto [argument, command, field] : {std::tuple{"username", "LOGIN", "имени пользователя"},
                                            std::tuple{"password", "LOGIN", "пароле"},
                                            std::tuple{"mailbox", "SELECT", "имени папки"}}) {
        SCOPED_TRACE(argument);
        auto refused = kv::jobs::imap::quoted("секрет\nещё", argument, command);
        ASSERT_FALSE(refused);
        const std::string shown = kv::jobs::russian_mail_error(refused.error());
        EXPECT_NE(shown.find(field), std::string::npos) << shown;
        EXPECT_EQ(shown.find("секрет"), std::string::npos) << shown;
    }
}

}  // namespace
