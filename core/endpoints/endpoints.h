#pragma once
// Where the engine talks to the service: the endpoint set (API base and speech
// gateway), the address policy every API base and download address must pass,
// and the process-wide choice of the current set.
//
// Policy in short: an API base is https on the service domain (or one of its
// subdomains), or http/https on this machine's loopback address; a download
// address is https on the service domain. The service names are build
// settings (see service_names.h.in).
//
// The current set, in order of precedence:
//   1. an override set through host::set_endpoint_override ("sdk.set_endpoints");
//   2. the set returned by the endpoint source installed at engine start-up,
//      when it passes the endpoint check;
//   3. the production set.
//
// Nothing here throws; refusals come back as message texts.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::url {
class Url;
}

namespace kavrel {

// One endpoint set. An empty `asr_gateway` means the API base has no known
// speech gateway, and cloud speech assist is off for this set.
struct SdkEndpoints {
  std::string api_base;     // never ends in "/" when built by for_api_base
  std::string asr_gateway;  // "wss://.../v1/stream", or empty

  // Takes `api_base` with every trailing "/" removed (no trimming, no
  // validation) and the gateway that belongs to it (endpoint::asr_gateway_for).
  static SdkEndpoints for_api_base(std::string_view api_base);

  // endpoint::validate_api_base, then for_api_base of the accepted text; a
  // refusal passes the validation message through unchanged.
  static std::expected<SdkEndpoints, std::string> try_for_api_base(std::string_view api_base);

  // The application's form: the set for `api_base` when it passes
  // endpoint::validate_api_base, else (with the warning "[ENDPOINTS] API base
  // refused by the endpoint check; using production", at every call) the
  // production set. Never fails.
  static SdkEndpoints for_api_base_or_production(std::string_view api_base);

  // The production set: the production API host over https and its gateway.
  static const SdkEndpoints& production();

  // Nothing when the set is acceptable: the API base passes the policy and the
  // gateway is empty, exactly one of the two known gateway addresses, or (in a
  // build made for the local cloud stand-in) endpoint::stand_in_gateway_for of
  // the API base.
  // Otherwise the refusal message.
  std::optional<std::string> validate() const;

  friend bool operator==(const SdkEndpoints&, const SdkEndpoints&) = default;
};

namespace endpoint {

enum class ApiEnvironment { Production, Staging, Unknown };

// The host text without trailing "." and with ASCII letters lower-cased.
std::string normalized_host(std::string_view host);

// Host "localhost" (any trailing dots, any case), any IPv4 address in
// 127.0.0.0/8, or the IPv6 address ::1. A URL without host is not loopback.
bool is_loopback(const url::Url& url);

// Scheme exactly "https" and a domain host equal to the service domain or
// ending in "." + service domain. IP addresses never match.
bool is_service_https_url(const url::Url& url);

// Scheme http or https, a host, no user name, no password, no query, no
// fragment, and then loopback or a service https URL. Port and path are free.
bool is_allowed_api_base(const url::Url& url);

// The rule for resource download addresses: a host, no user name, no
// password, and a service https URL. Query and port are free. A build made to
// run against the local cloud stand-in (KAVREL_LOCAL_CLOUD=ON) also takes
// is_stand_in_download_url against the current API base; no other build does.
bool is_trusted_download_url(const url::Url& url);

// A download address on the origin of a loopback API base (same scheme, host
// and port), without user name or password: where the local cloud stand-in
// serves its downloads. False for every API base that is not loopback.
bool is_stand_in_download_url(const url::Url& url, std::string_view api_base);

// Whether this build is one made for the local cloud stand-in, whose download
// rule takes is_stand_in_download_url and whose endpoint check also takes the
// stand-in's speech gateway (stand_in_gateway_for).
bool takes_stand_in_downloads() noexcept;

// In a build made for the local cloud stand-in, the stand-in's speech gateway
// on the origin of a loopback API base without user name or password:
// "ws://" (for http) or "wss://" (for https), the base's host and port, then
// "/v1/stream". Empty text in every other build and for every other base.
std::string stand_in_gateway_for(std::string_view api_base);

// `set` with stand_in_gateway_for of its API base as the speech gateway when it
// has none; unchanged otherwise (and in every build not made for the stand-in).
// What a host's API base becomes: the application's endpoint source, the host
// record's "api_base" and "sdk.set_endpoints" all pass through it.
SdkEndpoints with_stand_in_gateway(SdkEndpoints set);

// Trims Unicode white space, parses, applies is_allowed_api_base. Gives the
// URL's serialization without trailing "/" ("HTTPS://Localhost:8080/" ->
// "https://localhost:8080"), or the refusal message
//   api_base "<text>" is not allowed: use https:// on <domain> or a subdomain, or
//   http(s):// on localhost, 127.0.0.1 or [::1]
std::expected<std::string, std::string> validate_api_base(std::string_view text);

// The application's check of an API base chosen from its environment or build
// settings: trims Unicode white space, parses, and accepts only a URL with a
// host, no user name, no password, on https within the service domain
// (is_service_https_url). Gives the trimmed text as given (not normalised),
// or nothing when refused. Loopback addresses are refused here.
std::optional<std::string> validate_base_url(std::string_view text);

// Production or Staging only for https on exactly the production or staging
// API host, with no user info, no explicit port, a path of "" or "/", no query
// and no fragment; anything else (including text that does not parse) is
// Unknown.
ApiEnvironment environment_of(std::string_view api_base);

// The gateway address of the API base's environment; empty for Unknown (with
// one warning per process).
std::string asr_gateway_for(std::string_view api_base);

// Another address on the speech gateway: the gateway's path must end in
// "/v1/stream"; that tail is replaced by `path` ("/v1/audio"). Empty text when
// the gateway is blank, does not parse or has another path.
std::string gateway_path_url(std::string_view gateway, std::string_view path);

// A service beside the speech gateway, by text alone: the gateway trimmed of
// Unicode white space must end in "/v1/stream" with at least one character
// before it; that tail is replaced by `tail` ("/v1/tts"). None otherwise.
std::optional<std::string> gateway_service_url(std::string_view gateway, std::string_view tail);

// api_base + "/api/v1/translate" + suffix.
std::string translate_url(const SdkEndpoints& endpoints, std::string_view suffix);

}  // namespace endpoint

namespace host {

// With a set: validates it and, when it passes, stores it exactly as given as
// the override; a refused set leaves the previous override in place and its
// message is returned. Without a set: clears the override.
std::optional<std::string> set_endpoint_override(std::optional<SdkEndpoints> endpoints);

// Installs the endpoint source once per process; later calls (and an empty
// callable) are ignored. The source is called outside every lock and must be
// safe to call from several threads at once; a source that throws counts as
// one whose set fails the endpoint check.
void set_endpoint_source(std::function<SdkEndpoints()> source);

// Judges a set that came from the endpoint source: true when it passes
// SdkEndpoints::validate. The last verdict is cached, so the same set again
// costs one comparison. A refusal is logged once per process.
bool apply_host_endpoints(const SdkEndpoints& endpoints);

// The current endpoint set (override, else accepted source set, else
// production). Always succeeds.
SdkEndpoints endpoints();

// The api_base of endpoints(), by the same order.
std::string api_base();

}  // namespace host
}  // namespace kavrel
