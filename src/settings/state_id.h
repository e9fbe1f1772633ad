#pragma once
// The state folder's own identity, which survives a move of the folder where its path does not.
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace kv {

// 32 lower-case hex digits drawn at random and written into the state folder once (<state>/идентификатор), so
// that the folder stays itself when it is moved, linked or reached through another mount. Made on the first call,
// durably, and the same for every process and thread that races to make it.
//
// Beside it (идентификатор.место) the folder's resolved path where the id was drawn or last read: a folder found
// elsewhere while that path still holds a folder of its own (not this one through a link) with the same id is a
// copy, and draws an id of its own, leaving the original's to it; a move leaves nothing there and keeps the id. An
// id file emptied, unreadable or removed draws a new id, and the id it held (known from its place) is noted as lost.
IoResult<std::string> state_folder_id();

// The ids this state folder held before its id file was emptied, unreadable or removed: what was marked under them
// is no longer found as its own, and is to be reported (once: forget them after).
std::vector<std::string> state_folder_lost_ids();
void forget_state_folder_lost_ids();
// <state folder>/идентификатор
std::filesystem::path state_folder_id_path();

}  // namespace kv
