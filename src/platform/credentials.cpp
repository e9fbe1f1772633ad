#include "platform/credentials.h"

#include <mutex>

#include "base/text.h"

namespace kv::platform {

namespace {

std::mutex current_mutex;
std::shared_ptr<CredentialStore> current;

}  // namespace

std::shared_ptr<CredentialStore> credential_store() {
    std::lock_guard lock(current_mutex);
    if (!current) current = system_credential_store();
    return current;
}

void set_credential_store(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(current_mutex);
    current = std::move(store);
}

bool fits_credential_store(std::string_view value) {
    if (!text::is_valid_utf8(value)) return false;
    // One UTF-16 unit per character, two for a character beyond the basic plane (4-byte UTF-8 sequences).
    std::size_t units = 0;
    for (unsigned char c : value) {
        if ((c & 0xC0) != 0x80) ++units;
        if (c >= 0xF0) ++units;
    }
    return units * 2 <= credential_value_max_bytes;
}

std::optional<std::string> credential_text(const CredentialRead& read) {
    if (read.status != CredentialRead::Status::found || !text::is_valid_utf8(read.bytes)) return std::nullopt;
    return read.bytes;
}

std::string credential_label(std::string_view name) {
    std::string label(name);
    label += '.';
    label += credential_service;
    return label;
}

}  // namespace kv::platform
