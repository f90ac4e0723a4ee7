#include "network/api_client.h"

#include <stdexcept>

#include "core/http/api_headers.h"

namespace kavrel::http {

namespace detail {
network::Client api_client_from(network::ClientBuilder base) {
  auto client = base.default_headers(api_headers()).timeout(kApiRequestTimeout).build();
  if (!client) throw std::runtime_error("Failed to create HTTP client");
  return std::move(*client);
}
}  // namespace detail

network::Client api_client() { return detail::api_client_from(network::client_builder()); }

}  // namespace kavrel::http
