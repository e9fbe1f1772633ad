#pragma once
// The texts libraries and the system hand back (libcurl, Avahi, GIO, Asio, OpenSSL, the C library) reach a
// Russian interface; each boundary that passes one on turns the common ones into a short Russian sentence here.
#include <string>
#include <string_view>

namespace kv {

// The Russian sentence for a known library text, keeping after a dash only what the original adds (a host, a
// host and port, the certificate's fault, the JSON reader's line and column); any other text comes back
// unchanged. In a message whose head is our own ("каталог недоступен: …", "IO error: …") the head stays and
// what follows it is translated.
std::string russian_library_text(std::string_view text);

// Our sentence for a system error number ("файла нет" for ENOENT), read by the number so that it is the same in
// every locale; a number without a sentence of ours reads as the C library's English text.
std::string russian_os_error(int code);

// Our sentence for an error of a named category (std::error_code and boost::system::error_code both name theirs):
// the system's numbers and Asio's and Beast's own codes by their value, whatever the locale made of their text;
// a code of any other category through russian_library_text of its text.
std::string russian_error_text(std::string_view category, int value, std::string_view text);

// Our sentence for a resolver's failure (getaddrinfo's EAI_ codes; EAI_SYSTEM is told by errno instead).
std::string russian_resolver_error(int eai);

template <class Code>
std::string russian_error_text(const Code& ec) {
    return russian_error_text(ec.category().name(), ec.value(), ec.message());
}

}  // namespace kv
