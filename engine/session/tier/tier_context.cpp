/*
 * Holds two process-wide flags as function-local statics, each false until some caller sets it.
 */
#include "engine/session/tier/tier_context.h"

namespace kavrel::session::tier {

std::atomic<bool>& decoder_fetch_in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& large_download_started() {
  static std::atomic<bool> flag{false};
  return flag;
}

}  // namespace kavrel::session::tier
