#pragma once
// The IMAP client's failure texts are English, after the form of a common mail library; the places that show
// them (the mail check's card, a job's missing facts) say each in Russian: what failed and what to do, then the
// server's own words where it sent any.
#include <string>
#include <string_view>

namespace kv::jobs {

// "почта не пустила: No Response: Authentication failed." ->
// "почта не пустила: логин или пароль не подошёл — проверьте адрес ящика и пароль. Ответ сервера: Authentication
// failed."; a text the client does not give comes back through russian_library_text.
std::string russian_mail_error(std::string_view text);

}  // namespace kv::jobs
