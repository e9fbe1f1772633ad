#pragma once
// The state folder's own identity, which survives a move of the folder where its path does not.
#include <filesystem>
#include <string>

#include "base/error.h"

namespace kv {

// 32 lower-case hex digits drawn at random and written into the state folder once (<state>/идентификатор), so
// that the folder stays itself when it is moved, linked or reached through another mount. Made on the first call,
// durably, and the same for every process and thread that races to make it.
IoResult<std::string> state_folder_id();
// <state folder>/идентификатор
std::filesystem::path state_folder_id_path();

}  // namespace kv
