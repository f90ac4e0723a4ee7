#include "platform/keychain/keychain.h"

namespace kavrel::platform::keychain {

namespace {
// Placeholder until the libsecret binding lands: reports that no keychain is reachable.
class NoKeychain final : public Keychain {
  static Error none() { return Error{Error::Kind::NoService, "no Secret Service is available in this session"}; }

 public:
  std::expected<std::optional<std::string>, Error> get(std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  std::expected<void, Error> set(std::string_view, std::string_view, std::string_view) override {
    return std::unexpected(none());
  }
  std::expected<bool, Error> remove(std::string_view, std::string_view) override { return std::unexpected(none()); }
};
}  // namespace

std::shared_ptr<Keychain> secret_service() { return std::make_shared<NoKeychain>(); }

}  // namespace kavrel::platform::keychain
