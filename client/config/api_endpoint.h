#pragma once
// Which instance of the service API this process talks to, chosen once per
// process and kept for its whole life. The same choice feeds the shared
// core's host::endpoints through the endpoint source installed here.
//
// Selection, first accepted source wins:
//   1. KAVREL_API_URL, when it passes endpoint::validate_base_url;
//   2. the build-time API URL (KAVREL_BUILD_API_URL; release builds: the
//      production API base), when it passes the same check;
//   3. KAVREL_ENV: "prod"/"production" is production, any other word staging;
//   4. the persisted override (api_override.json);
//   5. production.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::config {

enum class Environment : std::uint8_t { Production = 0, Staging = 1, Custom = 2 };

// Lower-cased "prod"/"production" and "stage"/"staging"; any other text is Custom.
Environment environment_from_str(std::string_view text);
// "Production", "Staging", "Custom" (as logged).
std::string_view environment_name(Environment env);
// "production", "staging", "custom" (as stored and reported).
std::string_view environment_text(Environment env);

// The built-in bases: "https://" and the production or staging API host.
const std::string& production_api_base();
const std::string& staging_api_base();
// The build-time API URL; nothing when the build sets none.
std::optional<std::string_view> build_api_url();

// True in a build made to run against the local cloud stand-in (make run, and
// the builds with the test service names): KAVREL_API_URL may then name a
// loopback address. Release builds answer false.
bool local_cloud_build();

struct ApiEndpointConfig {
  std::string base_url;  // without trailing "/"
  Environment environment = Environment::Production;

  // Classifies `url` by the API host names it contains (production first) and
  // removes its trailing "/" characters.
  static ApiEndpointConfig from_url(std::string_view url);

  // Where the selection reads from; from_env() uses the process's own.
  struct Sources {
    std::function<std::optional<std::string>(std::string_view)> getenv;
    std::optional<std::string> build_url;
    std::function<std::optional<Environment>()> persisted;
  };
  static ApiEndpointConfig select(const Sources& sources);

  // The selection over the process environment, the build-time URL and the
  // persisted override. Never fails: refusals are logged and passed over.
  static ApiEndpointConfig from_env();

  friend bool operator==(const ApiEndpointConfig&, const ApiEndpointConfig&) = default;
};

namespace endpoints {

// A copy of the process-wide configuration, chosen by from_env() on first use
// (once, however many threads ask at the same time).
ApiEndpointConfig get_or_init();

// Installs the endpoint source, then returns get_or_init(); logs
// "API endpoint initialized: <base> (<environment name>)" once per process.
ApiEndpointConfig init();

// Refuses to switch: logs "Environment switching disabled in release builds"
// and returns the unchanged configuration.
ApiEndpointConfig switch_environment();

// Offers the shared core an endpoint source that turns the configuration's
// API base into an endpoint set (production when the endpoint check refuses
// it). The core keeps the first source offered; later offers change nothing.
void install_engine_source();

}  // namespace endpoints
}  // namespace kavrel::config
