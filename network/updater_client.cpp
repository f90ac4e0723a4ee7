/*
 * Swaps in a fresh resolver and the updater's connection bound, keeping the builder's other
 * settings.
 */
#include "network/updater_client.h"

namespace kavrel::network {

ClientBuilder configure_updater_client(ClientBuilder builder) {
  builder.dns_resolver(new_service_resolver());
  builder.connect_timeout(kUpdaterConnectTimeout);
  return builder;
}

}  // namespace kavrel::network
