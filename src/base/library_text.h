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

}  // namespace kv
