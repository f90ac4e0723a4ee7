// A process that starts a resource manager over BASE as the engine does,
// downloads ID through it and exits: 0 once it is Ready, 1 on an error.
// Started and killed by the manager's restart test.
//   manager_download_child BASE API_BASE CA_FILE ID
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/runtime/runtime.h"
#include "engine/download/download_engine.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_reconcile.h"
#include "network/dns/lookup.h"
#include "network/dns/resolver.h"
#include "network/http_client.h"

namespace {

using namespace kavrel;
using namespace std::chrono_literals;

// Every host of the test domain is the stand-in on 127.0.0.1.
class TestDomain final : public dns::Lookup {
 public:
  dns::LookupResult system(const std::string&, std::stop_token) const override {
    return dns::AddressList{{*dns::IpAddress::parse("127.0.0.1"), 0}};
  }
  dns::LookupResult fallback(const std::string&, std::stop_token) const override {
    return std::unexpected(dns::LookupError::other("none"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  runtime::RuntimeOptions options;
  options.name = "manager-child";
  options.worker_threads = 2;
  auto rt = runtime::Runtime::create(options);
  if (!rt) return 2;
  network::ClientBuilder builder = network::client_builder();
  builder.dns_resolver(dns::Resolver::make(std::make_shared<const TestDomain>(), 2s, 250ms, 4s, "kavrel.test"))
      .ca_file(argv[3])
      .no_proxy()
      .timeout(60s);
  resources::ResourceManagerConfig config;
  config.base_dir = argv[1];
  config.api_base_url = argv[2];
  resources::ManagerServices services;
  services.http = builder;
  services.folders = resources::ManagerFolders{argv[1], false};
  auto parts = resources::build_manager(std::move(config), **rt, services);
  if (!parts) return 2;
  const resources::StartupPlaces places{};
  auto started = (*rt)->block_on(resources::initialize_manager(*parts, **rt, services, places));
  if (!started || !*started || !parts->engine) return 2;
  const std::string id = argv[4];
  auto sent = (*rt)->block_on(resources::download_resource(*parts->core, *parts->urls, parts->engine.get(), id));
  if (!sent || !*sent) return 2;
  for (;;) {
    const auto state = parts->core->get_resource(id);
    if (std::holds_alternative<ops::records::StateReady>(state)) return 0;
    if (std::holds_alternative<ops::records::StateError>(state)) return 1;
    std::this_thread::sleep_for(10ms);
  }
}
