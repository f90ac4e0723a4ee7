#include "engine/models/whisper_default.h"

#include <unistd.h>

#include "core/runtime/cores.h"

namespace kavrel::models {

Computer this_computer() noexcept {
  Computer computer;
  computer.cores = runtime::available_cores();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page > 0) {
    computer.memory_mb = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / (1024U * 1024U);
  }
  return computer;
}

}  // namespace kavrel::models
