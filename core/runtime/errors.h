#pragma once
// Error values of the task runtime. Every wait that can end early reports why as one of these;
// nothing in core/runtime throws across its API.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace kavrel::runtime {

// Why a wait ended without its event: the token was cancelled, or a deadline (the wait's own or the
// token's) passed.
enum class WaitError : std::uint8_t { Cancelled, TimedOut };

// Receiving from a channel or a oneshot.
enum class RecvError : std::uint8_t {
  Empty,      // try_recv found nothing (senders still exist)
  Closed,     // every sender is gone and nothing is left to drain
  Cancelled,  // the token was cancelled while waiting
  TimedOut,   // the timeout or the token's deadline passed while waiting
};

// Sending into a channel; the value comes back in SendError.
enum class SendErrorKind : std::uint8_t {
  Full,       // try_send on a bounded channel with no room
  Closed,     // the receiver is gone
  Cancelled,  // the token was cancelled while waiting for room
  TimedOut,   // the timeout or the token's deadline passed while waiting for room
};

template <class T>
struct SendError {
  SendErrorKind kind;
  T value;  // the value that was not sent, handed back to the caller
};

// Receiving from a broadcast channel.
enum class BroadcastRecvErrorKind : std::uint8_t { Lagged, Empty, Closed, Cancelled, TimedOut };

struct BroadcastRecvError {
  BroadcastRecvErrorKind kind;
  // With Lagged: how many messages this receiver missed. The next receive starts at the oldest
  // message still kept.
  std::uint64_t missed = 0;
};

// A broadcast send that found no receiver; the message was not kept.
struct NoReceivers {};

// Why a task produced no value.
enum class JoinErrorKind : std::uint8_t {
  Panicked,  // the task threw; `message` holds what it said
  Aborted,   // abort() was called before the task finished, or its runtime shut down first
};

struct JoinError {
  JoinErrorKind kind;
  std::string message;
};

enum class RuntimeError : std::uint8_t {
  InvalidOptions,    // zero workers or a zero cap on blocking threads
  ThreadStartFailed, // the system refused to start a worker thread
};

std::string_view message(WaitError e) noexcept;
std::string_view message(RecvError e) noexcept;
std::string_view message(SendErrorKind e) noexcept;
std::string_view message(BroadcastRecvErrorKind e) noexcept;
std::string_view message(JoinErrorKind e) noexcept;
std::string_view message(RuntimeError e) noexcept;

// Maps a wait's early end onto the error of the operation that waited.
constexpr RecvError to_recv_error(WaitError e) noexcept {
  return e == WaitError::Cancelled ? RecvError::Cancelled : RecvError::TimedOut;
}
constexpr SendErrorKind to_send_error(WaitError e) noexcept {
  return e == WaitError::Cancelled ? SendErrorKind::Cancelled : SendErrorKind::TimedOut;
}
constexpr BroadcastRecvErrorKind to_broadcast_error(WaitError e) noexcept {
  return e == WaitError::Cancelled ? BroadcastRecvErrorKind::Cancelled
                                   : BroadcastRecvErrorKind::TimedOut;
}

}  // namespace kavrel::runtime
