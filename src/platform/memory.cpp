/*
 * Limits malloc's arenas, counting one processor when the library reports 0 for unknown.
 */
#include "platform/memory.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace qv::platform {

void CapHeapArenas() {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  (void)mallopt(M_ARENA_MAX, cpus);
}

}  // namespace qv::platform
