#pragma once
// What the secret store needs of the system's credential store: one entry per secret name, read, replaced and
// removed. Only the secret store (settings/secrets.h) talks to it; everyone else asks the secret store.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

// Every entry lives under this service name.
inline constexpr std::string_view credential_service = "ai.quobb.korvane";

// The answer of one read.
struct CredentialRead {
    enum class Status { found, missing, failed };
    Status status = Status::missing;
    std::string bytes;  // found: the stored value exactly as the store gives it, not yet checked to be text
};

// A credential store. Each call blocks until the store answers (callers bound the wait themselves) and may be
// made from any thread, several at once.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    virtual CredentialRead read(const std::string& name) = 0;
    // Replaces the entry of the name; true when the value was stored.
    virtual bool write(const std::string& name, const std::string& value) = 0;
    // True when no entry of the name is left (also when there was none).
    virtual bool remove(const std::string& name) = 0;
};

// The store every caller uses: the system's own, unless a test installed another.
std::shared_ptr<CredentialStore> credential_store();
// Replaces the process-wide store; nullptr brings the system's back. Calls already running keep the old one.
void set_credential_store(std::shared_ptr<CredentialStore> store);
// The system's store: the Secret Service on the session bus.
std::shared_ptr<CredentialStore> system_credential_store();

// The store takes a value only while its UTF-16 form has at most this many bytes.
inline constexpr std::size_t credential_value_max_bytes = 2560;
// True when the value is UTF-8 text whose UTF-16 form fits that limit.
bool fits_credential_store(std::string_view value);
// The value of a read: only a found entry that is UTF-8 text counts as a value.
std::optional<std::string> credential_text(const CredentialRead& read);
// The entry's label, the name and the service joined by a full stop ("HF_TOKEN.ai.quobb.korvane").
std::string credential_label(std::string_view name);

}  // namespace kv::platform
