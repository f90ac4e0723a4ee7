/*
 * Maps a member's name to its field by exact comparison, so "Reason" counts as Ignored.
 */
#include "engine/records/drain_notice.h"

namespace kavrel::records {

DrainNotice::Field DrainNotice::visit_field(std::string_view name) noexcept {
  if (name == "reason") return Field::Reason;
  if (name == "reconnect_after_ms") return Field::ReconnectAfterMs;
  return Field::Ignored;
}

}  // namespace kavrel::records
