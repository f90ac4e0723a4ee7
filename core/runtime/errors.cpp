/*
 * Turns the runtime's error enums into fixed English phrases, with one overload of message() per
 * enum. No switch has a default label, so a compiler that checks enum switches can point out an
 * enumerator left without a text; the return after the switch answers for a value outside the
 * enumerators. The views refer to string literals and stay valid until the program ends.
 */
#include "core/runtime/errors.h"

namespace kavrel::runtime {

std::string_view message(WaitError e) noexcept {
  switch (e) {
    case WaitError::Cancelled: return "the wait was cancelled";
    case WaitError::TimedOut: return "the wait timed out";
  }
  return "unknown wait error";
}

std::string_view message(RecvError e) noexcept {
  switch (e) {
    case RecvError::Empty: return "the channel is empty";
    case RecvError::Closed: return "the channel is closed";
    case RecvError::Cancelled: return "the receive was cancelled";
    case RecvError::TimedOut: return "the receive timed out";
  }
  return "unknown receive error";
}

std::string_view message(SendErrorKind e) noexcept {
  switch (e) {
    case SendErrorKind::Full: return "the channel is full";
    case SendErrorKind::Closed: return "the channel is closed";
    case SendErrorKind::Cancelled: return "the send was cancelled";
    case SendErrorKind::TimedOut: return "the send timed out";
  }
  return "unknown send error";
}

// Lagged yields the same text whatever the count; how many messages were missed is in
// BroadcastRecvError::missed.
std::string_view message(BroadcastRecvErrorKind e) noexcept {
  switch (e) {
    case BroadcastRecvErrorKind::Lagged: return "the receiver lagged behind and missed messages";
    case BroadcastRecvErrorKind::Empty: return "the channel is empty";
    case BroadcastRecvErrorKind::Closed: return "the channel is closed";
    case BroadcastRecvErrorKind::Cancelled: return "the receive was cancelled";
    case BroadcastRecvErrorKind::TimedOut: return "the receive timed out";
  }
  return "unknown broadcast error";
}

// Names only the kind of end: a captured exception's own words are in JoinError::message.
std::string_view message(JoinErrorKind e) noexcept {
  switch (e) {
    case JoinErrorKind::Panicked: return "the task panicked";
    case JoinErrorKind::Aborted: return "the task was aborted";
  }
  return "unknown join error";
}

std::string_view message(RuntimeError e) noexcept {
  switch (e) {
    case RuntimeError::InvalidOptions: return "invalid runtime options";
    case RuntimeError::ThreadStartFailed: return "a runtime thread could not be started";
  }
  return "unknown runtime error";
}

}  // namespace kavrel::runtime
