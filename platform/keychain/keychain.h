#pragma once
// The desktop keychain: generic secret items, each identified by a service
// name and an account name, read, written and deleted synchronously.
//
// Two implementations behind one interface: the Secret Service of the desktop
// session (libsecret; `secret_service()`), and an in-memory keychain for tests
// (`MemoryKeychain`) whose failures can be scripted. A missing item is an
// ordinary result (`std::nullopt` / `false`), never an error; an unreachable,
// locked or refusing keychain is an error. There is no plain-file fallback:
// without a keychain, secrets are simply not kept.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavrel::platform::keychain {

struct Error {
  enum class Kind : std::uint8_t {
    NoService,     // no keychain service in this session
    Locked,        // the keychain is locked and was not unlocked
    AccessDenied,  // the keychain refused this client
    Failure,       // anything else the keychain reported
  };
  Kind kind = Kind::Failure;
  std::string message;  // the display text
};

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The item's secret, or none when no such item exists.
  virtual std::expected<std::optional<std::string>, Error> get(std::string_view service,
                                                               std::string_view account) = 0;
  // Creates the item or replaces its secret.
  virtual std::expected<void, Error> set(std::string_view service, std::string_view account,
                                         std::string_view secret) = 0;
  // True when an item was deleted, false when none existed.
  virtual std::expected<bool, Error> remove(std::string_view service, std::string_view account) = 0;
  // Whether `set` could keep a new item now without asking the user anything:
  // the keychain answers and the place new items go exists and is unlocked.
  // Writes nothing.
  virtual std::expected<void, Error> check_writable() = 0;
};

// The Secret Service of the user's session bus (gnome-keyring, KWallet's bridge, ...).
std::shared_ptr<Keychain> secret_service();

// The process's keychain: the Secret Service unless a test installed another one.
std::shared_ptr<Keychain> default_keychain();
// Replaces the process's keychain (tests); null restores the Secret Service.
void set_default_keychain(std::shared_ptr<Keychain> keychain);

// Items in memory. `fail_with` makes every following call fail with the error
// until `clear_failure`; `calls` counts calls of each operation.
class MemoryKeychain final : public Keychain {
 public:
  std::expected<std::optional<std::string>, Error> get(std::string_view service, std::string_view account) override;
  std::expected<void, Error> set(std::string_view service, std::string_view account, std::string_view secret) override;
  std::expected<bool, Error> remove(std::string_view service, std::string_view account) override;
  std::expected<void, Error> check_writable() override;

  void fail_with(Error error);
  void clear_failure();
  // The secret held now, without counting a call or consulting a scripted failure.
  std::optional<std::string> peek(std::string_view service, std::string_view account) const;

  struct Calls {
    int get = 0;
    int set = 0;
    int remove = 0;
    int check_writable = 0;
  };
  Calls calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string, std::less<>> items_;
  std::optional<Error> failure_;
  Calls calls_;
};

}  // namespace kavrel::platform::keychain
