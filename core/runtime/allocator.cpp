/*
 * Fixes glibc's mmap threshold at 262144 bytes; without glibc the call does nothing.
 */
#include "core/runtime/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kavrel::runtime {

void use_engine_allocator_setting() noexcept {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace kavrel::runtime
