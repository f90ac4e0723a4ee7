#pragma once
// One call of a command from a page: who called, which command, its arguments,
// and the way back to the page's pending promise.
//
// The shell builds one per call and hands it to the command handler by value.
// Exactly one answer reaches the responder:
//   - resolve(json) or reject(json), the first of them wins (later ones return false);
//   - or, when the invocation is destroyed unanswered, a Dropped answer, on which the
//     shell rejects the call itself so that the page never waits for ever;
//   - or nothing at all after release_unanswered(): the handler's way of giving a call
//     back to the shell (an unknown command), which the shell then rejects.
// resolve and reject may be called from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::commands {

struct Answer {
  enum class Kind { Resolved, Rejected, Dropped };
  Kind kind = Kind::Dropped;
  // Compact JSON text of the reply (Resolved) or of the error value (Rejected);
  // empty for Dropped.
  std::string json;
};

class Invocation {
 public:
  using Responder = std::move_only_function<void(Answer)>;

  // A call whose arguments came as JSON text (normally an object keyed by argument name).
  static Invocation with_json(std::string window_label, std::string command, std::string json_text,
                              Responder responder);
  // A call whose arguments came as a raw byte body.
  static Invocation with_bytes(std::string window_label, std::string command, std::vector<std::uint8_t> bytes,
                               Responder responder);

  Invocation(Invocation&&) noexcept;
  Invocation& operator=(Invocation&&) noexcept;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  ~Invocation();

  // Label of the window whose page made the call.
  const std::string& window_label() const;
  const std::string& command() const;

  bool has_bytes_payload() const;
  // The JSON text of the arguments; empty for a bytes payload.
  std::string_view json_payload() const;
  // The raw body; empty for a JSON payload.
  std::span<const std::uint8_t> bytes_payload() const;

  // Settle the page's promise. False when the call was already answered or released.
  bool resolve(std::string json_text);
  bool reject(std::string json_text);
  bool answered() const;

  // Gives up the call without answering and without the Dropped notice.
  void release_unanswered() &&;

 private:
  struct State;
  explicit Invocation(std::unique_ptr<State> state);
  bool answer(Answer::Kind kind, std::string json);

  std::unique_ptr<State> state_;
};

}  // namespace kavrel::commands
