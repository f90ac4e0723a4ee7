/*
 * Carries one page call from creation to its single answer. The two factories fill a State and
 * every later method works on it through state_, which is null once the call has been moved away
 * or released. resolve, reject and the destructor all go through answer(), where taking the
 * responder out under the mutex decides which of them wins.
 */
#include "client/commands/dispatch/invocation.h"

#include <mutex>
#include <utility>

namespace kavrel::commands {

struct Invocation::State {
  std::string window_label;
  std::string command;
  bool bytes = false;
  std::string json_text;
  std::vector<std::uint8_t> raw;

  // Guards the responder alone; the other fields are written only by the factories, before the
  // Invocation exists, and are read without it.
  mutable std::mutex m;
  Responder responder;  // emptied by the one answer
};

Invocation::Invocation(std::unique_ptr<State> state) : state_(std::move(state)) {}

Invocation Invocation::with_json(std::string window_label, std::string command, std::string json_text,
                                 Responder responder) {
  auto st = std::make_unique<State>();
  st->window_label = std::move(window_label);
  st->command = std::move(command);
  st->json_text = std::move(json_text);
  st->responder = std::move(responder);
  return Invocation(std::move(st));
}

Invocation Invocation::with_bytes(std::string window_label, std::string command, std::vector<std::uint8_t> bytes,
                                  Responder responder) {
  auto st = std::make_unique<State>();
  st->window_label = std::move(window_label);
  st->command = std::move(command);
  st->bytes = true;
  st->raw = std::move(bytes);
  st->responder = std::move(responder);
  return Invocation(std::move(st));
}

Invocation::Invocation(Invocation&&) noexcept = default;

Invocation& Invocation::operator=(Invocation&& other) noexcept {
  if (this != &other) {
    Invocation old(std::move(*this));  // an unanswered call held here is dropped, not lost
    state_ = std::move(other.state_);
  }
  return *this;
}

Invocation::~Invocation() {
  if (state_) answer(Answer::Kind::Dropped, {});
}

// The accessors and answered() dereference state_ unchecked, so they must not be called on a
// moved-from or released call.
const std::string& Invocation::window_label() const { return state_->window_label; }
const std::string& Invocation::command() const { return state_->command; }
bool Invocation::has_bytes_payload() const { return state_->bytes; }
std::string_view Invocation::json_payload() const { return state_->json_text; }
std::span<const std::uint8_t> Invocation::bytes_payload() const { return state_->raw; }

bool Invocation::resolve(std::string json_text) { return answer(Answer::Kind::Resolved, std::move(json_text)); }
bool Invocation::reject(std::string json_text) { return answer(Answer::Kind::Rejected, std::move(json_text)); }

bool Invocation::answered() const {
  std::lock_guard lock(state_->m);
  return !state_->responder;
}

void Invocation::release_unanswered() && {
  if (!state_) return;
  Responder dropped;
  {
    std::lock_guard lock(state_->m);
    dropped = std::move(state_->responder);
    // A moved-from move_only_function has an unspecified value, so it is emptied explicitly;
    // answered() and answer() test it.
    state_->responder = nullptr;
  }
  state_.reset();
}

bool Invocation::answer(Answer::Kind kind, std::string json) {
  if (!state_) return false;
  Responder responder;
  {
    std::lock_guard lock(state_->m);
    if (!state_->responder) return false;
    responder = std::move(state_->responder);
    state_->responder = nullptr;
  }
  // Runs outside the lock, so a responder that calls answered() or resolve() does not deadlock;
  // the latter just gets false.
  responder(Answer{kind, std::move(json)});
  return true;
}

}  // namespace kavrel::commands
