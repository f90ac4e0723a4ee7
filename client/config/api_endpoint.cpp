/*
 * Settles which API base and environment this process uses, then answers every later question from
 * that one stored choice. copy() and source() both call ensure_created() first, which runs the
 * selection under create_lock and publishes the result through the ready flag. select() walks the
 * sources in order, and a refused URL falls through to the next one. The public functions return
 * copies, while the source installed in the host derives its endpoint set from the same stored
 * base. Code that needs both mutexes takes create_lock before lock.
 */
#include "client/config/api_endpoint.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/config/api_override.h"
#include "client/config/detail/testing.h"
#include "core/url/url.h"
#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::config {
namespace {

namespace service = endpoint::service;

bool is_utf8(std::string_view s) { return text::find_invalid_utf8(s) == std::string_view::npos; }

// Changes only the ASCII letters A to Z, whatever the locale; bytes of multi-byte characters pass
// through unchanged. "PrOd" becomes "prod".
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Anything but Production gets the staging base and is labelled Staging, so a Custom argument
// never comes back as Custom.
ApiEndpointConfig built_in(Environment env) {
  return env == Environment::Production ? ApiEndpointConfig{production_api_base(), Environment::Production}
                                        : ApiEndpointConfig{staging_api_base(), Environment::Staging};
}

// The process-wide configuration: chosen once, then only read.
struct State {
  // Held for the whole selection, so that one thread chooses while the others wait. It also guards
  // select.
  std::mutex create_lock;
  // Set only after config has been written; a reader that sees true may go straight to the shared
  // lock.
  std::atomic<bool> ready{false};
  std::shared_mutex lock;
  ApiEndpointConfig config;
  std::function<ApiEndpointConfig()> select;  // tests only
  // Apart from the configuration itself: get_or_init() may have made the choice long before init()
  // logs it.
  std::atomic<bool> init_logged{false};
};

State& state() {
  static State* const s = new State;  // never destroyed: the source may run during exit
  return *s;
}

// Double-checked creation: the acquire load keeps later calls free of create_lock. If the
// selection throws, ready stays false and the next caller tries again.
void ensure_created() {
  State& s = state();
  if (s.ready.load(std::memory_order_acquire)) return;
  std::lock_guard create(s.create_lock);
  // Another thread may have finished while this one waited. Relaxed is enough here because
  // create_lock already orders the two threads.
  if (s.ready.load(std::memory_order_relaxed)) return;
  // Runs with create_lock held but without lock. The selection must not ask for the endpoint
  // configuration itself, as that would lock create_lock twice on one thread.
  ApiEndpointConfig chosen = s.select ? s.select() : ApiEndpointConfig::from_env();
  {
    std::unique_lock write(s.lock);
    s.config = std::move(chosen);
  }
  // Pairs with the acquire load above: whoever sees true also sees the finished config.
  s.ready.store(true, std::memory_order_release);
}

// Returns by value, since a reference would outlive the shared lock that protects it.
ApiEndpointConfig copy() {
  ensure_created();
  std::shared_lock read(state().lock);
  return state().config;
}

SdkEndpoints source() {
  ensure_created();
  std::shared_lock read(state().lock);
  // A build made for the local cloud stand-in speaks to the stand-in's own
  // speech gateway (and the services beside it); others have none for a
  // loopback base.
  return endpoint::with_stand_in_gateway(SdkEndpoints::for_api_base_or_production(state().config.base_url));
}

}  // namespace

// "STAGE" gives Staging; "stage " with a trailing space gives Custom, as nothing is trimmed.
Environment environment_from_str(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "prod" || lower == "production") return Environment::Production;
  if (lower == "stage" || lower == "staging") return Environment::Staging;
  return Environment::Custom;
}

// Custom and any value outside the enumeration leave the switch and share the last return.
std::string_view environment_name(Environment env) {
  switch (env) {
    case Environment::Production: return "Production";
    case Environment::Staging: return "Staging";
    case Environment::Custom: break;
  }
  return "Custom";
}

std::string_view environment_text(Environment env) {
  switch (env) {
    case Environment::Production: return "production";
    case Environment::Staging: return "staging";
    case Environment::Custom: break;
  }
  return "custom";
}

const std::string& production_api_base() {
  static const std::string base = std::string("https://").append(service::kApiHost);
  return base;
}

const std::string& staging_api_base() {
  static const std::string base = std::string("https://").append(service::kStagingApiHost);
  return base;
}

std::optional<std::string_view> build_api_url() {
#ifdef KAVREL_BUILD_API_URL
  // A macro defined as an empty string counts as no build URL.
  constexpr std::string_view url = KAVREL_BUILD_API_URL;
  if (!url.empty()) return url;
#endif
  return std::nullopt;
}

bool local_cloud_build() {
#ifdef KAVREL_LOCAL_CLOUD
  return true;
#else
  return false;
#endif
}

// Classification looks at the text as given, and only the base loses its slashes: a base ending in
// "/v1//" is kept ending in "/v1".
ApiEndpointConfig ApiEndpointConfig::from_url(std::string_view url) {
  ApiEndpointConfig out;
  if (url.find(service::kApiHost) != std::string_view::npos) {
    out.environment = Environment::Production;
  } else if (url.find(service::kStagingApiHost) != std::string_view::npos) {
    out.environment = Environment::Staging;
  } else {
    out.environment = Environment::Custom;
  }
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  out.base_url = std::string(url);
  return out;
}

ApiEndpointConfig ApiEndpointConfig::select(const Sources& sources) {
  // A variable that is not valid UTF-8 reads as unset, as does every variable when no getenv
  // function was supplied.
  auto var = [&](std::string_view name) -> std::optional<std::string> {
    if (!sources.getenv) return std::nullopt;
    auto value = sources.getenv(name);
    if (!value || !is_utf8(*value)) return std::nullopt;
    return value;
  };

  if (auto url = var("KAVREL_API_URL"); url && !url->empty()) {
    // From here on the validator's returned form is used, not the raw variable.
    if (auto accepted = endpoint::validate_base_url(*url)) {
      log::info("Using API URL from environment: {}", *accepted);
      return from_url(*accepted);
    }
#ifdef KAVREL_LOCAL_CLOUD
    // Builds made to run against the local cloud stand-in also take a
    // loopback address (http or https on 127.0.0.1, [::1] or localhost).
    if (auto parsed = url::parse(*url); parsed && parsed->is_loopback_host() &&
                                         (parsed->scheme() == "http" || parsed->scheme() == "https") &&
                                         !parsed->has_credentials()) {
      log::info("Using API URL from environment (local cloud): {}", *url);
      return from_url(*url);
    }
#endif
    log::warn("Ignoring KAVREL_API_URL environment override: not an allowed https Kavrel endpoint");
  }

  if (sources.build_url) {
    if (auto accepted = endpoint::validate_base_url(*sources.build_url)) {
      log::info("Using API URL from build config: {}", *accepted);
      return from_url(*accepted);
    }
    log::warn("Ignoring build-time KAVREL_API_URL: not an allowed https Kavrel endpoint");
  }

  if (auto env = var("KAVREL_ENV")) {
    const Environment chosen = environment_from_str(*env);
    log::info("Using environment from KAVREL_ENV: {}", environment_name(chosen));
    // Once KAVREL_ENV is set it ends the selection: "qa", or even an empty value, classifies as
    // Custom and so gets the staging base. The persisted override is then not consulted.
    return built_in(chosen == Environment::Production ? Environment::Production : Environment::Staging);
  }

  if (sources.persisted) {
    if (auto env = sources.persisted()) {
      log::info("Using API environment from persisted override: {}", environment_name(*env));
      return built_in(*env);
    }
  }

  log::info("Release build: defaulting to production environment");
  return built_in(Environment::Production);
}

ApiEndpointConfig ApiEndpointConfig::from_env() {
  Sources sources;
  sources.getenv = [](std::string_view name) -> std::optional<std::string> {
    // std::getenv needs a terminated string, which a string_view does not promise, hence the
    // temporary.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  if (auto url = build_api_url()) sources.build_url = std::string(*url);
  // Passed as a function so that the file is read only when no earlier source decided. That read
  // takes settings_files_lock() while create_lock is held, so a thread already holding the
  // settings lock must not trigger the first choice.
  sources.persisted = [] { return api_override::read(); };
  return select(sources);
}

namespace endpoints {

ApiEndpointConfig get_or_init() { return copy(); }

ApiEndpointConfig init() {
  install_engine_source();
  ApiEndpointConfig config = copy();
  // exchange() hands false to exactly one caller, so concurrent init() calls produce a single
  // line.
  if (!state().init_logged.exchange(true)) {
    log::info("API endpoint initialized: {} ({})", config.base_url, environment_name(config.environment));
  }
  return config;
}

ApiEndpointConfig switch_environment() {
  log::warn("Environment switching disabled in release builds");
  return copy();
}

void install_engine_source() { host::set_endpoint_source(&source); }

}  // namespace endpoints

namespace detail {

void reset_endpoints_for_tests(std::function<ApiEndpointConfig()> select) {
  State& s = state();
  // Same lock order as ensure_created(). Clearing ready makes the next use select again, with the
  // new function if one was given.
  std::lock_guard create(s.create_lock);
  std::unique_lock write(s.lock);
  s.ready.store(false);
  s.config = {};
  s.select = std::move(select);
  s.init_logged.store(false);
}

}  // namespace detail
}  // namespace kavrel::config
