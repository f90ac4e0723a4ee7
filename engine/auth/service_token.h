#pragma once
// The process-wide slot of service-token providers: where the cloud clients
// that are not tied to one engine (the synthesis gateway, the cloud voice) find
// the bearer token of their requests. Every engine registers its token source
// at creation; the newest live one answers.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kavrel::auth {

class ServiceTokenProvider {
 public:
  virtual ~ServiceTokenProvider() = default;
  // The current service token, or none (no signed-in user, no valid session).
  virtual boost::asio::awaitable<std::optional<std::string>> service_token() const = 0;
  // False once the engine behind it is closing; such a provider is passed over.
  virtual bool provider_live() const { return true; }
  // Asks for a fresh token after the service refused the current one; true when one was obtained.
  // A provider that cannot refresh answers false.
  virtual boost::asio::awaitable<bool> refresh_service_token() { co_return false; }
  // The service refused the current token and no fresh one could be had.
  virtual void service_token_rejected() {}
};

// Adds a provider; the slot keeps it by a weak reference, so a destroyed engine's provider drops out.
void register_service_token_provider(const std::shared_ptr<ServiceTokenProvider>& provider);
// Removes every provider (tests, and the last engine's end).
void clear_service_token_providers();
// The newest registered provider that is still alive, or none.
std::shared_ptr<ServiceTokenProvider> current_service_token();

}  // namespace kavrel::auth
