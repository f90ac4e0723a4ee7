#pragma once
// One running instance per user.
//
// The first launch holds a lock file and listens on a Unix socket in a private
// folder (by default $XDG_RUNTIME_DIR/kavrel: folder 0700, socket 0600). A
// later launch finds the lock taken, connects, hands over its arguments and
// working folder, waits for the running instance to confirm, and ends with
// status 0. The listener accepts hand-offs only from peers of its own user
// (checked with SO_PEERCRED). A socket left behind by an instance that died
// is taken over (the lock dies with its holder). If the running instance
// cannot be reached, the new launch goes on as an ordinary instance.
//
// claim() touches nothing but the folder, the lock and the socket, so main
// calls it before it creates any state or engine:
//
//   auto claim = single_instance->claim({args, cwd});
//   if (claim.outcome == ClaimOutcome::handed_off) return 0;
//   ... build the application ...
//   if (claim.guard) claim.guard->listen(on_second_instance);
//
// The running instance confirms a hand-off as soon as it has queued it (also
// before listen()), so a later launch never waits for this one to finish
// starting; queued hand-offs reach the callback once listen() is called.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::platform::shell {

struct Handoff {
  std::vector<std::string> args;  // the later launch's arguments, without the program name
  std::string cwd;                // its working folder
  bool operator==(const Handoff&) const = default;
};

// Called on the listener's own thread, once per accepted hand-off; the caller
// moves the work to its main loop.
using HandoffCallback = std::function<void(Handoff)>;

// Held by the running instance for its lifetime.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Starts delivering hand-offs (those waiting since claim() first).
  virtual void listen(HandoffCallback callback) = 0;
};

enum class ClaimOutcome {
  primary,     // this is the running instance now; `guard` is set
  handed_off,  // another instance took the arguments: end with status 0
  standalone,  // no guard could be set up or reached: go on without one
};

struct Claim {
  ClaimOutcome outcome = ClaimOutcome::standalone;
  std::unique_ptr<InstanceGuard> guard;  // set for primary
  std::string note;                      // why it is standalone
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  virtual Claim claim(const Handoff& self) = 0;
};

// $XDG_RUNTIME_DIR/kavrel; nothing when the variable is unset, empty or relative.
std::optional<std::filesystem::path> default_instance_dir();

// The Unix-socket guard in `dir` (created 0700; one of another user is refused).
std::unique_ptr<SingleInstance> make_unix_single_instance(std::filesystem::path dir);

// The test double: answers every claim with `outcome`, remembers what was
// handed over, and lets a test deliver hand-offs to the registered callback.
class FakeSingleInstance final : public SingleInstance {
 public:
  ClaimOutcome outcome = ClaimOutcome::primary;
  std::vector<Handoff> claims;  // every claim's own arguments
  HandoffCallback callback;     // set by listen() on the guard it returned

  Claim claim(const Handoff& self) override;
  // Calls the registered callback; false when listen() was not called yet.
  bool deliver(Handoff handoff);
};

}  // namespace kavrel::platform::shell
