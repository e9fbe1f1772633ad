// The status of an HTTP answer as texts a user reads say it: the number, then its phrase in Russian.
#include <string_view>

#include <gtest/gtest.h>

#include "settings/http_status.h"

namespace {

using kv::reason_phrase;
using kv::reason_phrase_ru;
using kv::status_text;

TEST(HttpStatus, TheNumberAndItsRussianPhrase) {
    struct Row {
        long status;
        std::string_view shown;
    };
    const Row rows[] = {
        {200, "200 (успешно)"},
        {204, "204 (нет содержимого)"},
        {301, "301 (перемещено навсегда)"},
        {400, "400 (неверный запрос)"},
        {401, "401 (не авторизован)"},
        {403, "403 (доступ запрещён)"},
        {404, "404 (не найдено)"},
        {408, "408 (время запроса вышло)"},
        {409, "409 (конфликт)"},
        {413, "413 (слишком большой запрос)"},
        {429, "429 (слишком много запросов)"},
        {500, "500 (внутренняя ошибка сервера)"},
        {502, "502 (плохой шлюз)"},
        {503, "503 (сервис недоступен)"},
        {504, "504 (шлюз не дождался ответа)"},
        // codes without a standard phrase, a provider's own among them
        {499, "499 (нестандартный код)"},
        {529, "529 (нестандартный код)"},
        {0, "0 (нестандартный код)"},
        {-1, "-1 (нестандартный код)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(status_text(row.status), row.shown);
    }
}

// Every code with a standard phrase has a Russian one, and no other code has: a code added to one table and not
// the other would read "нестандартный код" for a standard answer, or a made-up phrase for an odd one.
TEST(HttpStatus, TheRussianPhrasesCoverExactlyTheStandardCodes) {
    for (long status = 100; status <= 599; ++status) {
        SCOPED_TRACE(status);
        const bool standard = reason_phrase(status) != "<unknown status code>";
        EXPECT_EQ(reason_phrase_ru(status) != "нестандартный код", standard);
        // The Russian phrase is Russian: it holds no Latin letter but the protocol's own name.
        std::string_view ru = reason_phrase_ru(status);
        if (ru.find("HTTP") != std::string_view::npos) continue;
        for (char c : ru) {
            EXPECT_FALSE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << ru;
        }
    }
}

}  // namespace
