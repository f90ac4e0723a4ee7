#include "network/dns/doh.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <span>
#include <system_error>

#include <unistd.h>

#include "core/http/response.h"
#include "network/detail/curl.h"

namespace kavrel::dns {

namespace {

constexpr const char* kNonSuccessStatus = "HTTPS DNS returned a non-success HTTP status";
constexpr const char* kNonJson = "HTTPS DNS returned a non-JSON content type";
constexpr const char* kTooLarge = "HTTPS DNS response exceeded size limit";
constexpr const char* kNoRecords = "HTTPS DNS returned no A/AAAA records";
constexpr const char* kNoProviders = "HTTPS DNS providers returned no addresses";

constexpr long kConnectTimeoutMs = 2000;
constexpr long kRequestTimeoutMs = 3000;

bool ascii_iequals(std::string_view a, std::string_view b) { return http::header_name_equals(a, b); }

// The first Content-Type value must be visible ASCII, spaces and tabs, and name
// one of the two JSON media types (parameters allowed).
bool is_json_content_type(const std::optional<std::string_view>& value) {
  if (!value) return false;
  for (unsigned char c : *value)
    if (!((c >= 0x21 && c <= 0x7E) || c == ' ' || c == '\t')) return false;
  std::string_view media = value->substr(0, value->find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  return ascii_iequals(media, "application/json") || ascii_iequals(media, "application/dns-json");
}

std::uint16_t url_port(const DohProvider& p) {
  return p.bootstrap.empty() ? std::uint16_t{443} : p.bootstrap.front().port;
}

// One HTTPS exchange in flight.
struct Exchange {
  const DohProvider* provider = nullptr;
  std::string host;
  std::uint16_t type = 0;
  network::detail::EasyPtr easy;
  network::detail::SlistPtr request_headers;
  network::detail::SlistPtr resolve;
  network::detail::SlistPtr connect_to;
  network::detail::HeaderCollector response_headers;
  network::detail::CappedBody body{kMaxDohBody, {}};
  std::optional<std::string> failure;  // a check that failed while the answer streamed in
  bool checked = false;                // status and Content-Type have been checked
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Status and Content-Type, checked once before the first body byte is kept.
  bool check_head() {
    if (checked) return !failure;
    checked = true;
    long status = 0;
    curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      failure = kNonSuccessStatus;
    } else if (!is_json_content_type(http::find_header(response_headers.headers, "Content-Type"))) {
      failure = kNonJson;
    }
    return !failure;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) noexcept {
    auto* x = static_cast<Exchange*>(self);
    if (!x->check_head()) return 0;
    const size_t kept = x->body.append(data, size * count);
    if (x->body.too_large) x->failure = kTooLarge;
    return kept;
  }

  LookupResult finish(CURLcode code) {
    if (failure) return std::unexpected(LookupError::other(*failure));
    if (code != CURLE_OK) return std::unexpected(LookupError::other(network::detail::describe(code, error_buffer)));
    if (!check_head()) return std::unexpected(LookupError::other(*failure));
    return read_answer(body.text, host, type);
  }
};

std::expected<std::unique_ptr<Exchange>, LookupError> start_exchange(const DohClient& client,
                                                                     const DohProvider& provider,
                                                                     const std::string& host, std::uint16_t type) {
  namespace nd = network::detail;
  auto x = std::make_unique<Exchange>();
  x->provider = &provider;
  x->host = host;
  x->type = type;
  x->easy.reset(curl_easy_init());
  if (!x->easy) return std::unexpected(LookupError::other("failed to set up an HTTPS exchange"));
  CURL* e = x->easy.get();

  std::string url = provider.endpoint() + "?name=" + nd::form_urlencode(host) + "&type=" + std::to_string(type) +
                    "&edns_client_subnet=" + nd::form_urlencode("0.0.0.0/0");
  // The provider's name never goes to a resolver: it is pinned to its own
  // addresses. When those listen on another port than 443 (a local stand-in),
  // the connection is moved there while the name and the certificate check stay.
  const std::uint16_t port = url_port(provider);
  bool ok = nd::slist_append(x->resolve, nd::resolve_entry(provider.host, port, provider.bootstrap)) &&
            nd::slist_append(x->request_headers, "Accept: application/dns-json");
  if (ok && port != 443) ok = nd::slist_append(x->connect_to, provider.host + ":443::" + std::to_string(port));
  if (!ok) return std::unexpected(LookupError::other("failed to set up an HTTPS exchange"));

  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (client.settings().ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, client.settings().ca_file->c_str());
  curl_easy_setopt(e, CURLOPT_RESOLVE, x->resolve.get());
  if (x->connect_to) curl_easy_setopt(e, CURLOPT_CONNECT_TO, x->connect_to.get());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, x->request_headers.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &nd::HeaderCollector::callback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x->response_headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, x.get());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x->error_buffer);
  return x;
}

struct ExchangeSpec {
  const DohProvider* provider;
  std::uint16_t type;
};

struct MultiDeleter {
  void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// Runs the exchanges at once. `on_done(i, result)` sees each result as it
// completes and returns true to end the run (the rest is abandoned). A spec
// that cannot start completes at once with its error. Returns false when the
// run was stopped through `stop`.
bool run_exchanges(const DohClient& client, const std::string& host, std::span<const ExchangeSpec> specs,
                   std::stop_token stop, const std::function<bool(std::size_t, LookupResult)>& on_done) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::vector<std::unique_ptr<Exchange>> running(specs.size());
  // Removes every handle from the multi before either is destroyed.
  struct Detach {
    CURLM* m;
    std::vector<std::unique_ptr<Exchange>>& xs;
    ~Detach() {
      for (auto& x : xs)
        if (x && m) curl_multi_remove_handle(m, x->easy.get());
    }
  } detach{multi.get(), running};

  for (std::size_t i = 0; i < specs.size(); ++i) {
    auto x = multi ? start_exchange(client, *specs[i].provider, host, specs[i].type)
                   : std::unexpected(LookupError::other("failed to set up HTTPS exchanges"));
    if (x && curl_multi_add_handle(multi.get(), (*x)->easy.get()) == CURLM_OK) {
      running[i] = std::move(*x);
      continue;
    }
    LookupError err = x ? LookupError::other("failed to set up an HTTPS exchange") : x.error();
    if (on_done(i, std::unexpected(std::move(err)))) return true;
  }
  if (!multi) return true;

  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  int still = 0;
  do {
    if (stop.stop_requested()) return false;
    if (curl_multi_perform(multi.get(), &still) != CURLM_OK) break;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = std::find_if(running.begin(), running.end(),
                             [&](const auto& x) { return x && x->easy.get() == msg->easy_handle; });
      if (it == running.end()) continue;
      CURLcode code = msg->data.result;
      std::unique_ptr<Exchange> done = std::move(*it);
      curl_multi_remove_handle(multi.get(), done->easy.get());
      if (on_done(static_cast<std::size_t>(it - running.begin()), done->finish(code))) return true;
    }
    if (still == 0) break;
    // Bounded wait so a lost wake-up costs at most this long.
    curl_multi_poll(multi.get(), nullptr, 0, 200, nullptr);
  } while (true);

  // Anything still listed ended without a message (multi failure).
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (!running[i]) continue;
    curl_multi_remove_handle(multi.get(), running[i]->easy.get());
    running[i].reset();
    if (on_done(i, std::unexpected(LookupError::other("HTTPS exchange aborted")))) return true;
  }
  return true;
}

// A provider's result from its A and AAAA results.
LookupResult combine(std::optional<LookupResult>& a, std::optional<LookupResult>& aaaa) {
  AddressList out;
  if (a && *a) out = std::move(**a);
  if (aaaa && *aaaa) out.insert(out.end(), (*aaaa)->begin(), (*aaaa)->end());
  if (out.empty()) return std::unexpected(LookupError::other(kNoRecords));
  return out;
}

}  // namespace

std::expected<DohClient, LookupError> DohClient::build(const DohSettings& settings) {
  if (!network::detail::curl_ready()) return std::unexpected(LookupError::other("HTTP client setup failed"));
  if (settings.ca_file && ::access(settings.ca_file->c_str(), R_OK) != 0)
    return std::unexpected(LookupError::other("cannot read the trust file " + settings.ca_file->string()));
  for (const auto& p : settings.providers) {
    if (p.bootstrap.empty() || !normalize_dns_name(p.host))
      return std::unexpected(LookupError::other("HTTPS DNS provider without a valid name and address"));
    for (const auto& a : p.bootstrap)
      if (a.port != p.bootstrap.front().port)
        return std::unexpected(LookupError::other("HTTPS DNS provider addresses use different ports"));
  }
  return DohClient(settings);
}

const DohProvider* DohClient::provider_for(std::string_view endpoint) const noexcept {
  for (const auto& p : settings_.providers)
    if (p.endpoint() == endpoint) return &p;
  return nullptr;
}

LookupResult query_record(const DohClient& client, const std::string& endpoint, const std::string& host,
                          std::uint16_t type, std::stop_token stop) {
  const DohProvider* p = client.provider_for(endpoint);
  if (!p) return std::unexpected(LookupError::other("unknown HTTPS DNS endpoint " + endpoint));
  const ExchangeSpec spec{p, type};
  LookupResult result = std::unexpected(LookupError::other("HTTPS DNS lookup cancelled"));
  run_exchanges(client, host, std::span(&spec, 1), stop, [&](std::size_t, LookupResult r) {
    result = std::move(r);
    return true;
  });
  return result;
}

LookupResult query_provider(const DohClient& client, const std::string& endpoint, const std::string& host,
                            std::stop_token stop) {
  const DohProvider* p = client.provider_for(endpoint);
  if (!p) return std::unexpected(LookupError::other("unknown HTTPS DNS endpoint " + endpoint));
  const ExchangeSpec specs[] = {{p, kTypeA}, {p, kTypeAaaa}};
  std::optional<LookupResult> results[2];
  run_exchanges(client, host, specs, stop, [&](std::size_t i, LookupResult r) {
    results[i] = std::move(r);
    return false;
  });
  return combine(results[0], results[1]);
}

LookupResult doh_lookup(const DohSettings& settings, const std::string& host, std::stop_token stop) {
  auto client = DohClient::build(settings);
  if (!client) return std::unexpected(client.error());
  const auto& providers = client->settings().providers;
  std::vector<ExchangeSpec> specs;
  for (const auto& p : providers) {
    specs.push_back({&p, kTypeA});
    specs.push_back({&p, kTypeAaaa});
  }
  // Per provider: its A and AAAA results; a provider is decided once both are in.
  std::vector<std::optional<LookupResult>> results(specs.size());
  std::optional<AddressList> winner;
  run_exchanges(*client, host, specs, stop, [&](std::size_t i, LookupResult r) {
    results[i] = std::move(r);
    std::size_t first = i - i % 2;
    if (!results[first] || !results[first + 1]) return false;
    auto provider_result = combine(results[first], results[first + 1]);
    if (!provider_result) return false;  // discarded: wait for the others
    winner = std::move(*provider_result);
    return true;
  });
  if (winner) return std::move(*winner);
  return std::unexpected(LookupError::other(kNoProviders));
}

}  // namespace kavrel::dns
