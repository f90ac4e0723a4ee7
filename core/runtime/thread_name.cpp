/*
 * Cuts a requested name to the length limit, gives it to the calling thread through pthread, and
 * reads a thread's name back.
 */
#include "core/runtime/thread_name.h"

#include <pthread.h>

namespace kavrel::runtime {

namespace {
bool is_continuation_byte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0U) == 0x80U;
}
}  // namespace

std::string fit_thread_name(std::string_view name) {
  // Cut here first, because c_str() would end at the NUL anyway and the returned name must match.
  if (auto nul = name.find('\0'); nul != std::string_view::npos) name = name.substr(0, nul);
  if (name.size() <= kMaxThreadNameBytes) return std::string(name);
  // With 14 ASCII bytes and a two-byte character, name[15] is a continuation byte, so cut drops to
  // 14.
  std::size_t cut = kMaxThreadNameBytes;
  // name[cut] is the first byte dropped; if it continues a character, that character goes too.
  while (cut > 0 && is_continuation_byte(name[cut])) --cut;
  return std::string(name.substr(0, cut));
}

std::string set_current_thread_name(std::string_view name) {
  std::string fitted = fit_thread_name(name);
  ::pthread_setname_np(::pthread_self(), fitted.c_str());
  return fitted;
}

std::string current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0) return {};
  return std::string(buf);
}

}  // namespace kavrel::runtime
