#pragma once
// The agent runtime's device identity as tests make it: a fresh Ed25519 key in a PKCS#8 PEM and the files the
// runtime keeps beside it.
#include <filesystem>
#include <string>

namespace kv::testing {

// A new Ed25519 private key as PKCS#8 PEM text.
std::string ed25519_pem();

// Writes <dir>/device.json (device "dev-1" with a new key) and <dir>/device-auth.json (operator token "tok" with
// the scopes operator.read and operator.write); returns the key's PEM text.
std::string write_runtime_identity(const std::filesystem::path& dir);

}  // namespace kv::testing
