#pragma once
// The state folder's own identity, which survives a move of the folder where its path does not, and tells a copy
// from the folder it was made from.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kv {

// Why this folder cannot tell whether an id is its own or the one of the folder it was copied from.
enum class IdDoubt {
    no_place,     // an id kept with no record of where it was drawn (written before folders kept one)
    origin_gone,  // found away from where the id was drawn, that place gone, and not proven the same folder
    other_folder, // at the place the id was drawn, but another folder than the one that drew it
    id_lost,      // the id file emptied, unreadable or removed, and its place names another folder
};
// The owner's words for the doubt: "…папка состояния найдена не там, где…".
std::string_view id_doubt_text(IdDoubt why);

struct DoubtfulId {
    std::string id;
    IdDoubt why = IdDoubt::no_place;
    bool operator==(const DoubtfulId&) const = default;
};

// What this state folder knows of the ids it was ever told by.
struct StateIdentity {
    std::string id;                     // its id now: always its own
    std::vector<std::string> own;       // ids it had before and that were proven or confirmed its own
    std::vector<DoubtfulId> doubtful;   // ids it may have had, or its original has: the owner is to say which
    std::vector<std::string> foreign;   // ids of the folders it was found or said to be a copy of
    bool operator==(const StateIdentity&) const = default;
};

// 32 lower-case hex digits drawn at random and written into the state folder once (<state>/идентификатор), so
// that the folder stays itself when it is moved, linked or reached through another mount. Made on the first call,
// durably, and the same for every process and thread that races to make it.
//
// Beside it (идентификатор.место) the id, the folder's resolved path and its device and inode where the id was
// drawn or last read. A folder found elsewhere while that path still holds a folder of its own with the same id is
// a copy: it draws an id of its own and notes the original's as foreign. One found elsewhere, that place gone, is
// the same folder moved when its device and inode are the same, else it cannot tell (a copy whose original was
// renamed, a move to another disk): it draws an id of its own and keeps the old one as doubtful, for the owner to
// settle. So does an id kept with no place at all (a folder, or a copy of it, made before folders kept one). An id
// file emptied, unreadable or removed gets its id back when its place proves it (this folder's path with no other
// inode, or this inode); otherwise a new id is drawn and the old one is doubtful.
IoResult<StateIdentity> state_folder_identity();
// The id of state_folder_identity.
IoResult<std::string> state_folder_id();

// The owner's answer about an id of works this folder holds: `original` — this folder is the one the id was drawn
// in, so the id becomes its id again (the one drawn meanwhile kept as its own too); otherwise this folder is a copy
// and the id is the original's. Also for an id the folder never heard of.
IoResult<void> settle_state_folder_id(std::string_view id, bool original);

// Takes back the owner's «это копия» for an id: it is doubtful again, with the doubt his word settled, and its works
// wait for his word anew. Refused for an id the folder did not take as a copy's by his word.
IoResult<void> reopen_state_folder_id(std::string_view id);

// <state folder>/идентификатор
std::filesystem::path state_folder_id_path();

}  // namespace kv
