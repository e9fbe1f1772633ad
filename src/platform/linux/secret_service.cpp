// The credential store on Linux: items of the Secret Service (GNOME Keyring, KWallet…) reached over D-Bus through
// libsecret, found by the attributes service="ai.quobb.korvane" and user=<name>, value as UTF-8 text.
#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace kv::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "ai.quobb.korvane";
        // Items are found by their two attributes alone, whoever wrote them.
        v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

const std::string& service() {
    static const std::string s(credential_service);
    return s;
}

// Attributes are C strings: a name with a NUL in it would address the entry of a different, shorter name.
bool addressable(const std::string& name) { return name.find('\0') == std::string::npos; }

class SecretServiceStore final : public CredentialStore {
public:
    CredentialRead read(const std::string& name) override {
        if (!addressable(name)) return {CredentialRead::Status::failed, {}};
        GError* error = nullptr;
        SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service",
                                                                service().c_str(), "user", name.c_str(), nullptr);
        if (error) {
            g_error_free(error);
            if (value) secret_value_unref(value);
            return {CredentialRead::Status::failed, {}};
        }
        if (!value) return {CredentialRead::Status::missing, {}};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        CredentialRead out{CredentialRead::Status::found, std::string(bytes ? bytes : "", bytes ? length : 0)};
        secret_value_unref(value);
        return out;
    }

    bool write(const std::string& name, const std::string& value) override {
        if (!addressable(name)) return false;
        SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
        std::string label = credential_label(name);
        GError* error = nullptr;
        gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                        nullptr, &error, "service", service().c_str(), "user",
                                                        name.c_str(), nullptr);
        secret_value_unref(secret);
        if (error) {
            g_error_free(error);
            return false;
        }
        return ok;
    }

    bool remove(const std::string& name) override {
        if (!addressable(name)) return false;
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", service().c_str(), "user", name.c_str(),
                                   nullptr);
        if (error) {
            g_error_free(error);
            return false;
        }
        return true;
    }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
    static const std::shared_ptr<CredentialStore> store = std::make_shared<SecretServiceStore>();
    return store;
}

}  // namespace kv::platform
