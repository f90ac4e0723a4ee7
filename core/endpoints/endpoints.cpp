#include "core/endpoints/endpoints.h"

#include <cstdint>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/endpoints/detail/state.h"
#include "core/endpoints/service_names.h"
#include "core/log/log.h"
#include "core/url/url.h"
#include "core/text/quoted.h"
#include "core/text/white_space.h"

namespace kavrel {
namespace {

constexpr std::string_view kGatewayStreamPath = "/v1/stream";

// Removes every trailing slash, not just one, so paths that begin with a slash can be appended
// directly.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string gateway_address(std::string_view host) {
  std::string out = "wss://";
  out.append(host);
  out.append(kGatewayStreamPath);
  return out;
}

const std::string& production_gateway() {
  static const std::string address = gateway_address(endpoint::service::kGatewayHost);
  return address;
}

const std::string& staging_gateway() {
  static const std::string address = gateway_address(endpoint::service::kStagingGatewayHost);
  return address;
}

const SdkEndpoints& production() { return SdkEndpoints::production(); }

// exchange hands the old value to each caller, so only the first one sees false and logs, even
// when threads race. A source that throws and a set that is refused share this one warning.
void warn_host_check_once() {
  if (!host::detail::state().host_check_warned.exchange(true)) {
    KLOG_WARN("[ENDPOINTS] the host's endpoints fail the endpoint check; using production");
  }
}

// The set the endpoint source gives, or nothing when the source is not
// installed or fails (a failing source counts as a set that fails the check).
std::optional<SdkEndpoints> accepted_source_set() {
  // The acquire load pairs with the exchange in set_endpoint_source, so a non-null pointer leads
  // to a fully built function object.
  const auto* source = host::detail::state().source.load(std::memory_order_acquire);
  if (source == nullptr) return std::nullopt;
  std::optional<SdkEndpoints> set;
  try {
    // The source runs on each lookup that finds no override. It must not call endpoints() or
    // api_base() itself, which would come straight back here without end.
    set = (*source)();
  } catch (...) {
    warn_host_check_once();
    return std::nullopt;
  }
  if (!host::apply_host_endpoints(*set)) return std::nullopt;
  return set;
}

}  // namespace

// ---- SdkEndpoints ----

SdkEndpoints SdkEndpoints::for_api_base(std::string_view api_base) {
  // Checks nothing. An API base that is neither production nor staging gets an empty gateway,
  // which means no cloud speech assist.
  SdkEndpoints out;
  out.api_base = std::string(strip_trailing_slashes(api_base));
  out.asr_gateway = endpoint::asr_gateway_for(out.api_base);
  return out;
}

std::expected<SdkEndpoints, std::string> SdkEndpoints::try_for_api_base(std::string_view api_base) {
  auto validated = endpoint::validate_api_base(api_base);
  if (!validated) return std::unexpected(std::move(validated.error()));
  // Continues with the normalised text that validation returned, not with the caller's, so
  // surrounding white space is gone.
  return for_api_base(*validated);
}

const SdkEndpoints& SdkEndpoints::production() {
  // Built once: the production API base and its gateway.
  static const SdkEndpoints set = for_api_base(std::string("https://").append(endpoint::service::kApiHost));
  return set;
}

SdkEndpoints SdkEndpoints::for_api_base_or_production(std::string_view api_base) {
  if (auto accepted = try_for_api_base(api_base)) return std::move(*accepted);
  KLOG_WARN("[ENDPOINTS] API base refused by the endpoint check; using production");
  return production();
}

std::optional<std::string> SdkEndpoints::validate() const {
  if (auto validated = endpoint::validate_api_base(api_base); !validated) {
    return std::move(validated.error());
  }
  if (!asr_gateway.empty() && asr_gateway != production_gateway() && asr_gateway != staging_gateway() &&
      asr_gateway != endpoint::stand_in_gateway_for(api_base)) {
    return std::string("the speech gateway is not a Kavrel gateway");
  }
  return std::nullopt;
}

// ---- address rules ----

namespace endpoint {

// Makes host names comparable: "LOCALHOST." becomes "localhost". Only ASCII letters are lowered,
// independent of the locale.
std::string normalized_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_loopback(const url::Url& u) {
  switch (u.host_kind()) {
    case url::HostKind::domain: return normalized_host(u.host()) == "localhost";
    // The whole 127.x.x.x range counts. The prefix test relies on the host kind: a domain name
    // that merely begins with "127." goes to the case above and fails there.
    case url::HostKind::ipv4: return u.host().starts_with("127.");
    case url::HostKind::ipv6: return u.host() == "[::1]";
    default: return false;
  }
}

bool is_service_https_url(const url::Url& u) {
  if (u.scheme() != "https" || u.host_kind() != url::HostKind::domain) return false;
  const std::string host = normalized_host(u.host());
  const std::string_view domain = service::kDomain;
  if (host == domain) return true;
  // The dot before the suffix is what makes it a subdomain. For a domain "d.test", "api.d.test"
  // passes and "xd.test" does not. The size test comes first so that the index cannot wrap below
  // zero.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

bool is_allowed_api_base(const url::Url& u) {
  if (u.scheme() != "https" && u.scheme() != "http") return false;
  if (!u.has_host() || !u.username().empty() || !u.password().empty()) return false;
  // Paths are appended to the base as plain text, so after a query or fragment they would land
  // inside it. A path or a port in the base is accepted.
  if (u.query().has_value() || u.fragment().has_value()) return false;
  return is_loopback(u) || is_service_https_url(u);
}

bool is_trusted_download_url(const url::Url& u) {
  if (!u.has_host() || !u.username().empty() || !u.password().empty()) return false;
  if (is_service_https_url(u)) return true;
  return takes_stand_in_downloads() && is_stand_in_download_url(u, host::endpoints().api_base);
}

// Fixed when the program is built. Without the macro stand_in_gateway_for answers an empty text,
// and with it validate() refuses loopback gateways.
bool takes_stand_in_downloads() noexcept {
#ifdef KAVREL_LOCAL_CLOUD_DOWNLOADS
  return true;
#else
  return false;
#endif
}

namespace {

// The API base parsed, when it is a loopback address without user name or
// password: the stand-in's own origin.
std::optional<url::Url> loopback_base(std::string_view api_base) {
  auto base = url::parse(text::trim_white_space(api_base));
  if (!base || !base->username().empty() || !base->password().empty() || !is_loopback(*base)) return std::nullopt;
  return std::move(*base);
}

}  // namespace

std::string stand_in_gateway_for(std::string_view api_base) {
  if (!takes_stand_in_downloads()) return {};
  auto base = loopback_base(api_base);
  if (!base) return {};
  std::string out = base->scheme() == "https" ? "wss://" : "ws://";
  out.append(base->host());
  if (auto port = base->port()) out.append(":").append(std::to_string(*port));
  out.append(kGatewayStreamPath);
  return out;
}

// Fills only an empty gateway, so a production or staging gateway stays as it is.
SdkEndpoints with_stand_in_gateway(SdkEndpoints set) {
  if (set.asr_gateway.empty()) set.asr_gateway = stand_in_gateway_for(set.api_base);
  return set;
}

// Does not consult the build switch itself; is_trusted_download_url does that before calling.
bool is_stand_in_download_url(const url::Url& u, std::string_view api_base) {
  if (!u.has_host() || !u.username().empty() || !u.password().empty()) return false;
  if (u.scheme() != "http" && u.scheme() != "https") return false;
  auto base = loopback_base(api_base);
  return base && base->origin() == u.origin();
}

std::expected<std::string, std::string> validate_api_base(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  auto parsed = url::parse(trimmed);
  if (!parsed || !is_allowed_api_base(*parsed)) {
    std::string message = "api_base ";
    text::append_quoted(message, trimmed);
    message.append(" is not allowed: use https:// on ");
    message.append(service::kDomain);
    message.append(" or a subdomain, or http(s):// on localhost, 127.0.0.1 or [::1]");
    return std::unexpected(std::move(message));
  }
  // Returns the parser's spelling of the address, cut at the end because the parser may write an
  // empty path as "/".
  return std::string(strip_trailing_slashes(parsed->href()));
}

// Stricter than validate_api_base, since loopback addresses are refused, and it returns the
// caller's trimmed text instead of the parser's form.
std::optional<std::string> validate_base_url(std::string_view text) {
  const std::string_view trimmed = text::trim_white_space(text);
  auto parsed = url::parse(trimmed);
  if (!parsed) return std::nullopt;
  const url::Url& u = *parsed;
  if (!u.has_host() || !u.username().empty() || !u.password().empty()) return std::nullopt;
  if (!is_service_https_url(u)) return std::nullopt;
  return std::string(trimmed);
}

ApiEnvironment environment_of(std::string_view api_base) {
  auto parsed = url::parse(text::trim_white_space(api_base));
  if (!parsed) return ApiEnvironment::Unknown;
  const url::Url& u = *parsed;
  // Only the bare origin counts as a known environment. A production host with an explicit port or
  // an extra path is Unknown, and so has no gateway, even though is_allowed_api_base accepts it.
  if (u.scheme() != "https" || !u.username().empty() || !u.password().empty() || u.port().has_value() ||
      !(u.path().empty() || u.path() == "/") || u.query().has_value() || u.fragment().has_value()) {
    return ApiEnvironment::Unknown;
  }
  const std::string host = normalized_host(u.host());
  if (host == service::kApiHost) return ApiEnvironment::Production;
  if (host == service::kStagingApiHost) return ApiEnvironment::Staging;
  return ApiEnvironment::Unknown;
}

std::string asr_gateway_for(std::string_view api_base) {
  switch (environment_of(api_base)) {
    case ApiEnvironment::Production: return production_gateway();
    case ApiEnvironment::Staging: return staging_gateway();
    case ApiEnvironment::Unknown: break;
  }
  if (!host::detail::state().gateway_warned.exchange(true)) {
    KLOG_WARN("[ENDPOINTS] the API base has no known speech gateway: cloud speech assist is off");
  }
  return {};
}

std::optional<std::string> gateway_service_url(std::string_view gateway, std::string_view tail) {
  const std::string_view url = text::trim_white_space(gateway);
  if (url.size() <= kGatewayStreamPath.size() || !url.ends_with(kGatewayStreamPath)) return std::nullopt;
  std::string out(url.substr(0, url.size() - kGatewayStreamPath.size()));
  out += tail;
  return out;
}

std::string gateway_path_url(std::string_view gateway, std::string_view path) {
  const std::string_view trimmed = text::trim_white_space(gateway);
  if (trimmed.empty()) return {};
  auto parsed = url::parse(trimmed);
  if (!parsed || !parsed->path().ends_with(kGatewayStreamPath)) return {};
  const url::Url& u = *parsed;

  // href = origin part + path + ["?" query] + ["#" fragment]
  const std::string& href = u.href();
  std::size_t tail = 0;
  if (auto q = u.query()) tail += 1 + q->size();
  if (auto f = u.fragment()) tail += 1 + f->size();
  const std::size_t path_start = href.size() - tail - u.path().size();

  // Keeps whatever precedes the stream path: "/p/v1/stream" leaves "/p", and the given path
  // follows it.
  std::string new_path(u.path().substr(0, u.path().size() - kGatewayStreamPath.size()));
  for (char c : path) {
    // The given text is all path: a '?' or '#' in it must not start a query
    // or fragment when the address is parsed again.
    if (c == '?') {
      new_path.append("%3F");
    } else if (c == '#') {
      new_path.append("%23");
    } else {
      new_path.push_back(c);
    }
  }
  if (!u.has_opaque_path() && !new_path.starts_with('/')) new_path.insert(0, 1, '/');

  std::string text = href.substr(0, path_start);
  text.append(new_path);
  text.append(href, href.size() - tail, tail);
  // Parsing again normalises the joined text and catches a path that makes the address invalid,
  // which gives an empty result.
  auto rebuilt = url::parse(text);
  if (!rebuilt) return {};
  return rebuilt->href();
}

// Expects a base without a trailing slash, as for_api_base leaves it. The suffix is added as it
// stands and must bring its own slash or query mark.
std::string translate_url(const SdkEndpoints& endpoints, std::string_view suffix) {
  std::string out = endpoints.api_base;
  out.append("/api/v1");
  out.append("/translate");
  out.append(suffix);
  return out;
}

}  // namespace endpoint

// ---- process-wide selection ----

namespace host {

namespace detail {
EndpointState& state() noexcept {
  // Never destroyed: other threads may still ask for endpoints during exit.
  static EndpointState* const s = new EndpointState;
  return *s;
}
}  // namespace detail

// No value clears the override. A refused set returns its reason and leaves the current override
// in force.
std::optional<std::string> set_endpoint_override(std::optional<SdkEndpoints> endpoints) {
  if (endpoints) {
    if (auto refusal = endpoints->validate()) return refusal;
  }
  auto& s = detail::state();
  {
    std::unique_lock lock(s.override_lock);
    s.override_set.swap(endpoints);
  }
  return std::nullopt;  // the previous override (now in `endpoints`) is freed outside the lock
}

void set_endpoint_source(std::function<SdkEndpoints()> source) {
  if (!source) return;
  auto* installed = new detail::EndpointSource(std::move(source));
  const detail::EndpointSource* none = nullptr;
  // The first source wins for the life of the process. A later one loses the exchange and can be
  // deleted at once, because no reader has seen its pointer.
  if (!detail::state().source.compare_exchange_strong(none, installed, std::memory_order_acq_rel)) {
    delete installed;
  }
}

bool apply_host_endpoints(const SdkEndpoints& endpoints) {
  auto& s = detail::state();
  {
    std::lock_guard lock(s.check_lock);
    // One remembered set is enough for a source that keeps giving the same answer: each lookup
    // then costs a comparison instead of parsing addresses again. A changed set is validated anew.
    if (s.last_check && s.last_check->endpoints == endpoints) return s.last_check->verdict;
  }
  const bool verdict = !endpoints.validate().has_value();
  // Built before the lock is taken, and after the swap it holds the old entry, which is freed on
  // return. Two threads may validate the same set at once; the last one to finish is remembered.
  std::optional<detail::CheckedSet> entry(detail::CheckedSet{endpoints, verdict});
  {
    std::lock_guard lock(s.check_lock);
    s.last_check.swap(entry);
  }
  if (!verdict) warn_host_check_once();
  return verdict;
}

SdkEndpoints endpoints() {
  auto& s = detail::state();
  {
    std::shared_lock lock(s.override_lock);
    // Returns a copy made under the shared lock, since another thread may swap the override as
    // soon as the lock is released.
    if (s.override_set) return *s.override_set;
  }
  if (auto set = accepted_source_set()) return std::move(*set);
  return production();
}

// The same order of choice as endpoints(), but under an override only the one string is copied.
// The two must be changed together, or callers would see a base from one set and a gateway from
// another.
std::string api_base() {
  auto& s = detail::state();
  {
    std::shared_lock lock(s.override_lock);
    if (s.override_set) return s.override_set->api_base;
  }
  if (auto set = accepted_source_set()) return std::move(set->api_base);
  return production().api_base;
}

}  // namespace host
}  // namespace kavrel
