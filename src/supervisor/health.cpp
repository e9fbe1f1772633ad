// The health loop of a started service.
#include "supervisor/loops.h"

namespace kv {

Task<void> health_loop(std::shared_ptr<ComponentSupervisor>, std::shared_ptr<Component>, std::uint64_t) { co_return; }

}  // namespace kv
