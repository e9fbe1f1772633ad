#pragma once
// The standard reason phrases of HTTP status codes, for texts that name an answer ("ответ 403 Forbidden"); the
// phrase a server sent is never used, so the texts stay the same whatever the server says.
#include <string>
#include <string_view>

namespace kv {

// "Forbidden" for 403; "<unknown status code>" for a code without a standard phrase.
std::string_view reason_phrase(long status);
// The code and its phrase: "403 Forbidden", "499 <unknown status code>".
std::string status_text(long status);

}  // namespace kv
