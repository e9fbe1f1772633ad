#pragma once
// The reason phrases of HTTP status codes, for texts that name an answer ("ответ 403 (доступ запрещён)"); the
// phrase a server sent is never used, so the texts stay the same whatever the server says.
#include <string>
#include <string_view>

namespace kv {

// "Forbidden" for 403; "<unknown status code>" for a code without a standard phrase.
std::string_view reason_phrase(long status);
// The standard phrase said in Russian: "доступ запрещён" for 403; "нестандартный код" for a code without one.
std::string_view reason_phrase_ru(long status);
// The code and its Russian phrase, for texts a user reads: "403 (доступ запрещён)", "499 (нестандартный код)".
std::string status_text(long status);

}  // namespace kv
