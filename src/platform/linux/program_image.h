#pragma once

#include <cstddef>
#include <optional>

namespace kv::linux_desktop {

// How many of the running program's relocations copy a library's variable into the program (stdout, environ, a
// stream or a vtable of libstdc++'s): the library's own code then uses the program's copy, and a library opened to
// look itself up first would use the stale original instead. None when the program is built position-independent
// throughout; nullopt on a processor this does not know.
std::optional<std::size_t> program_copy_relocations();

}  // namespace kv::linux_desktop
