#include "network/http_client.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "core/runtime/runtime.h"
#include "core/url/url.h"
#include "network/detail/curl.h"

namespace kavrel::network {

namespace nd = detail;
using Clock = std::chrono::steady_clock;

namespace {

// Headers that identify or authorise the caller: kept to the origin they were meant for.
constexpr std::array<std::string_view, 4> kOriginBoundHeaders = {"Authorization", "Proxy-Authorization", "Cookie",
                                                                 "X-Install-Id"};

bool is_origin_bound(std::string_view name) {
  for (auto h : kOriginBoundHeaders)
    if (http::header_name_equals(name, h)) return true;
  return false;
}

const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// The proxy the environment asks for to reach `u`, if any.
std::optional<std::string> env_proxy_for(const url::Url& u) {
  const char* proxy = nullptr;
  if (u.scheme() == "https") {
    proxy = env_value("https_proxy");
    if (!proxy) proxy = env_value("HTTPS_PROXY");
  } else {
    proxy = env_value("http_proxy");  // only the lower-case name, as is customary for http
  }
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy) return std::nullopt;

  const char* no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy) {
    std::string_view list(no_proxy);
    std::string host(u.host());
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    while (!list.empty()) {
      auto end = list.find_first_of(", ");
      std::string_view entry = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
      if (entry.empty()) continue;
      if (entry == "*") return std::nullopt;
      if (entry.front() == '.') entry.remove_prefix(1);
      std::string lowered(entry);
      for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (host == lowered || (host.size() > lowered.size() && host.ends_with(lowered) &&
                              host[host.size() - lowered.size() - 1] == '.'))
        return std::nullopt;
    }
  }
  return std::string(proxy);
}

HttpErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpErrorKind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return HttpErrorKind::Connect;
    default: return HttpErrorKind::Transfer;
  }
}

// The address as error texts show it: scheme, host, port and path. User name,
// password, query and fragment may carry secrets (tokens, signed download
// parameters) and are left out.
std::string address_for_errors(const url::Url& u) { return u.origin() + std::string(u.path()); }

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the transfer callbacks of one hop share: the caller's stop, and for a
// streamed request its handlers and whether the current answer's body is theirs.
struct HopContext {
  const std::stop_token* stop = nullptr;
  StreamHandlers* streaming = nullptr;
  CURL* easy = nullptr;
  std::size_t max_redirects = 0;
  nd::HeaderCollector headers;
  nd::CappedBody* sink = nullptr;
  bool deliver = false;          // the body belongs to the caller's handlers
  bool stopped_by_caller = false;
  bool failed_in_callback = false;  // a handler threw
  std::string effective_url;
};

int on_progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* hop = static_cast<HopContext*>(data);
  if (hop->stop->stop_requested()) return 1;
  if (hop->streaming && hop->streaming->on_tick) {
    try {
      if (!hop->streaming->on_tick()) {
        hop->stopped_by_caller = true;
        return 1;
      }
    } catch (...) {
      hop->failed_in_callback = true;
      return 1;
    }
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* self) noexcept {
  auto* hop = static_cast<HopContext*>(self);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (hop->streaming && (line == "\r\n" || line == "\n")) {
    // The end of one answer's head: a 1xx is followed by another head, a
    // redirect that will be followed keeps its body to itself.
    long status = 0;
    curl_easy_getinfo(hop->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;
    if (is_redirect(status) && hop->max_redirects > 0 && http::find_header(hop->headers.headers, "Location"))
      return n;
    hop->deliver = true;
    if (hop->streaming->on_head) {
      try {
        ResponseHead head{static_cast<int>(status), hop->headers.headers, hop->effective_url};
        if (!hop->streaming->on_head(head)) {
          hop->stopped_by_caller = true;
          return 0;
        }
      } catch (...) {
        hop->failed_in_callback = true;
        return 0;
      }
    }
    return n;
  }
  return nd::HeaderCollector::callback(data, size, count, &hop->headers);
}

size_t on_body(char* data, size_t size, size_t count, void* self) noexcept {
  auto* hop = static_cast<HopContext*>(self);
  const size_t n = size * count;
  if (!hop->streaming) return hop->sink->append(data, n);
  if (!hop->deliver) return n;  // the body of a redirect answer
  if (!hop->streaming->on_body) return n;
  try {
    if (!hop->streaming->on_body(std::span<const char>(data, n))) {
      hop->stopped_by_caller = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } catch (...) {
    hop->failed_in_callback = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

}  // namespace

struct Client::Impl {
  ClientBuilder::Settings settings;
  // Idle transfer handles. Each keeps its own open connections, so taking one
  // back from here reuses them (for up to 90 s). There are never more handles
  // than requests that ran at the same time.
  mutable std::mutex idle_mutex;
  mutable std::vector<nd::EasyPtr> idle;

  nd::EasyPtr take() const {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        nd::EasyPtr e = std::move(idle.back());
        idle.pop_back();
        return e;
      }
    }
    return nd::EasyPtr(curl_easy_init());
  }
  void give_back(nd::EasyPtr e) const {
    // Options go back to their defaults; open connections stay.
    curl_easy_reset(e.get());
    std::lock_guard lock(idle_mutex);
    try {
      idle.push_back(std::move(e));
    } catch (...) {
    }
  }

  // Returns the handle to the idle list when the request is over.
  struct Lease {
    const Impl* impl;
    nd::EasyPtr easy;
    ~Lease() {
      if (easy) impl->give_back(std::move(easy));
    }
  };
};


ClientBuilder& ClientBuilder::default_headers(http::HeaderMap headers) {
  settings_.default_headers = std::move(headers);
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds limit) {
  settings_.timeout = limit;
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  settings_.connect_timeout = limit;
  return *this;
}
ClientBuilder& ClientBuilder::max_redirects(std::size_t count) {
  settings_.max_redirects = count;
  return *this;
}
ClientBuilder& ClientBuilder::max_body_size(std::size_t bytes) {
  settings_.max_body_size = bytes;
  return *this;
}
ClientBuilder& ClientBuilder::redirect_policy(RedirectPolicy policy) {
  settings_.redirect_policy = std::move(policy);
  return *this;
}
ClientBuilder& ClientBuilder::no_proxy() {
  settings_.use_env_proxy = false;
  return *this;
}
ClientBuilder& ClientBuilder::ca_file(std::filesystem::path file) {
  settings_.ca_file = std::move(file);
  return *this;
}
ClientBuilder& ClientBuilder::dns_resolver(std::shared_ptr<const dns::Resolver> resolver) {
  settings_.resolver = std::move(resolver);
  return *this;
}

std::expected<Client, HttpError> ClientBuilder::build() const {
  if (!nd::curl_ready()) return std::unexpected(HttpError{HttpErrorKind::Build, "libcurl could not be initialised", {}});
  if (!settings_.resolver) return std::unexpected(HttpError{HttpErrorKind::Build, "no name resolver installed", {}});
  if (settings_.ca_file && ::access(settings_.ca_file->c_str(), R_OK) != 0)
    return std::unexpected(
        HttpError{HttpErrorKind::Build, "cannot read the trust file " + settings_.ca_file->string(), {}});
  auto impl = std::make_shared<Client::Impl>();
  impl->settings = settings_;
  return Client(std::move(impl));
}

const ClientBuilder::Settings& Client::settings() const noexcept { return impl_->settings; }

std::expected<http::Response, HttpError> Client::get(const std::string& url) const {
  Request r;
  r.url = url;
  return send(r);
}

namespace {
// libcurl's read callback over a Request's body reader; nothing may escape into C.
std::size_t read_streamed_body(char* buffer, std::size_t size, std::size_t count, void* data) {
  const auto& reader = *static_cast<const std::function<std::size_t(std::span<char>)>*>(data);
  try {
    const std::size_t room = size * count;
    return std::min(room, reader(std::span<char>(buffer, room)));
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}
}  // namespace

std::expected<http::Response, HttpError> Client::send(const Request& request, std::stop_token stop) const {
  return transfer(request, stop, nullptr);
}

std::expected<void, HttpError> Client::stream(const Request& request, StreamHandlers& handlers,
                                              std::stop_token stop) const {
  auto done = transfer(request, stop, &handlers);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<http::Response, HttpError> Client::transfer(const Request& request, std::stop_token stop,
                                                          StreamHandlers* streaming) const {
  const auto& s = impl_->settings;
  auto limit = request.timeout ? request.timeout : s.timeout;
  std::optional<Clock::time_point> deadline;
  if (limit) deadline = Clock::now() + *limit;
  auto fail = [](HttpErrorKind kind, std::string message) {
    return std::unexpected(HttpError{kind, std::move(message), std::nullopt});
  };

  // Request headers replace default headers of the same name.
  http::HeaderMap headers;
  for (const auto& h : s.default_headers)
    if (!http::find_header(request.headers, h.first)) headers.push_back(h);
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  // A line break inside a header would end it and start a header of the caller's text (a token
  // pushed by the host, say): refuse the request, without repeating the value, which may be secret.
  constexpr std::string_view kHeaderBreaks("\r\n\0", 3);
  for (const auto& [name, value] : headers) {
    if (name.find_first_of(kHeaderBreaks) != std::string::npos)
      return fail(HttpErrorKind::Build, "a request header name holds a line break");
    if (value.find_first_of(kHeaderBreaks) != std::string::npos)
      return fail(HttpErrorKind::Build, "the request header " + name + " holds a line break");
    // A credential holds no other control byte either (a tab is allowed).
    const bool control = std::ranges::any_of(value, [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return (b < 0x20 && b != '\t') || b == 0x7F;
    });
    if (control && http::header_name_equals(name, "Authorization"))
      return fail(HttpErrorKind::Build, "the request header " + name + " holds a control character");
  }

  auto parsed = url::parse(request.url);
  if (!parsed) return fail(HttpErrorKind::Url, std::string(url::message(parsed.error())));
  url::Url current = std::move(*parsed);
  std::vector<url::Url> visited{current};
  std::string method = request.method;
  std::string body = request.body;

  for (std::size_t hop = 0;; ++hop) {
    if (current.scheme() != "http" && current.scheme() != "https")
      return fail(hop == 0 ? HttpErrorKind::Url : HttpErrorKind::Redirect,
                  "unsupported URL scheme: " + std::string(current.scheme()));
    const std::string where = "error sending request for url (" + address_for_errors(current) + ")";
    const std::uint16_t port = current.port_or_default().value_or(current.scheme() == "https" ? 443 : 80);
    std::optional<std::string> proxy = s.use_env_proxy ? env_proxy_for(current) : std::nullopt;

    // Names go through our resolver; curl only gets the addresses. Through a
    // proxy the proxy resolves the target, and we resolve the proxy's name.
    nd::SlistPtr resolve;
    dns::AddressList last_resolved;
    auto add_resolved = [&](const std::string& host, std::uint16_t p) -> std::optional<HttpError> {
      dns::ResolveResult r = s.resolver->resolve(host, stop, deadline);
      if (!r && deadline && Clock::now() >= *deadline)
        return HttpError{HttpErrorKind::Timeout, where + ": operation timed out while resolving " + host, r.error()};
      if (!r) return HttpError{HttpErrorKind::Connect, where + ": " + r.error().chain(), r.error()};
      if (r->empty()) return HttpError{HttpErrorKind::Connect, where + ": no addresses for " + host, {}};
      if (!nd::slist_append(resolve, nd::resolve_entry(host, p, *r)))
        return HttpError{HttpErrorKind::Build, "out of memory", {}};
      last_resolved = std::move(*r);
      return std::nullopt;
    };
    if (proxy) {
      auto purl = url::parse(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy);
      if (!purl) return fail(HttpErrorKind::Connect, where + ": invalid proxy address");
      if (purl->host_kind() == url::HostKind::domain) {
        const std::string phost(purl->host());
        auto err = add_resolved(phost, purl->port().value_or(1080));
        // Without a port in the address the proxy's default port depends on its scheme.
        if (!err && !purl->port())
          for (std::uint16_t p : {80, 443})
            if (!nd::slist_append(resolve, nd::resolve_entry(phost, p, last_resolved)))
              return fail(HttpErrorKind::Build, "out of memory");
        if (err) return std::unexpected(std::move(*err));
      }
    } else if (current.host_kind() == url::HostKind::domain) {
      if (auto err = add_resolved(std::string(current.host()), port)) return std::unexpected(std::move(*err));
    }

    Impl::Lease lease{impl_.get(), impl_->take()};
    if (!lease.easy) return fail(HttpErrorKind::Build, "failed to set up a request");
    CURL* e = lease.easy.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    nd::SlistPtr header_list;
    for (const auto& [name, value] : headers) {
      // "Name;" sends a header with an empty value.
      if (!nd::slist_append(header_list, value.empty() ? name + ";" : name + ": " + value))
        return fail(HttpErrorKind::Build, "out of memory");
    }
    if (!nd::slist_append(header_list, "Expect:")) return fail(HttpErrorKind::Build, "out of memory");

    curl_easy_setopt(e, CURLOPT_URL, current.href().c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (s.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, s.ca_file->c_str());
    curl_easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, 90L);
    if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (request.body_reader) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_length));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &read_streamed_body);
      curl_easy_setopt(e, CURLOPT_READDATA, &request.body_reader);
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (s.connect_timeout) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return fail(HttpErrorKind::Timeout, where + ": operation timed out");
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    nd::CappedBody sink{s.max_body_size, {}};
    HopContext ctx;
    ctx.stop = &stop;
    ctx.streaming = streaming;
    ctx.easy = e;
    ctx.max_redirects = s.max_redirects;
    ctx.sink = &sink;
    ctx.effective_url = current.href();
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ctx);
    // A declared length over the limit is refused before the body comes.
    if (method != "HEAD" && !streaming)
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(std::min<std::size_t>(s.max_body_size, INT64_MAX)));
    // Large reads for large bodies: fewer, bigger pieces reach the handlers.
    if (streaming) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ctx);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);

    CURLcode code = curl_easy_perform(e);
    if (ctx.stopped_by_caller) return fail(HttpErrorKind::Stopped, where + ": stopped by the caller");
    if (ctx.failed_in_callback) return fail(HttpErrorKind::Stopped, where + ": a stream handler failed");
    if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED)
      return fail(HttpErrorKind::TooLarge, where + ": response body larger than the limit of " +
                                               std::to_string(s.max_body_size) + " bytes");
    if (code != CURLE_OK) return fail(kind_of(code), where + ": " + nd::describe(code, error_buffer));

    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    auto& response_headers = ctx.headers;
    auto location = http::find_header(response_headers.headers, "Location");
    if (is_redirect(status) && location && s.max_redirects > 0) {
      if (request.body_reader) return fail(HttpErrorKind::Redirect, where + ": a streamed body cannot follow a redirect");
      if (hop + 1 > s.max_redirects) return fail(HttpErrorKind::Redirect, where + ": too many redirects");
      auto next = url::parse(*location, &current);
      if (!next) return fail(HttpErrorKind::Redirect, where + ": invalid redirect address");
      if (s.redirect_policy) {
        if (auto refusal = s.redirect_policy(*next, visited)) return fail(HttpErrorKind::Redirect, where + ": " + *refusal);
      }
      visited.push_back(*next);
      const bool same_origin = next->scheme() == current.scheme() && next->host() == current.host() &&
                               next->port_or_default() == current.port_or_default();
      if (!same_origin) std::erase_if(headers, [](const auto& h) { return is_origin_bound(h.first); });
      if (status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        std::erase_if(headers, [](const auto& h) {
          return http::header_name_equals(h.first, "Content-Type") || http::header_name_equals(h.first, "Content-Length");
        });
      }
      current = std::move(*next);
      continue;
    }
    http::Response out;
    out.status = static_cast<int>(status);
    out.headers = std::move(response_headers.headers);
    out.body = std::move(sink.text);
    out.url = current.href();
    return out;
  }
}

boost::asio::awaitable<std::expected<http::Response, HttpError>> Client::send_async(runtime::Runtime& rt,
                                                                                    Request request,
                                                                                    std::stop_token stop) const {
  Client self = *this;
  auto handle = rt.spawn_blocking(
      [held = self, request = std::move(request), stop = std::move(stop)](runtime::CancellationToken token) mutable {
        std::stop_callback relay(stop, [token] { token.cancel(); });
        // The job lets go of the client before it reports: once the caller has its answer, no
        // thread of the pool still holds the client (or its resolver) behind the caller's back.
        const Client client = std::move(held);
        return client.send(request, token.stop_token());
      });
  auto joined = co_await handle.async_join();
  if (!joined) co_return std::unexpected(HttpError{HttpErrorKind::Transfer, "request task ended: " + joined.error().message, {}});
  co_return std::move(*joined);
}

std::shared_ptr<const dns::Resolver> new_service_resolver() {
  using namespace std::chrono_literals;
  return dns::Resolver::make(std::make_shared<const dns::NetworkLookup>(), 2s, 250ms, 4s);
}

ClientBuilder client_builder() {
  ClientBuilder b;
  b.dns_resolver(new_service_resolver());
  return b;
}

Client default_client() {
  auto c = client_builder().build();
  if (!c) throw std::runtime_error("Failed to create HTTP client: " + c.error().message);
  return std::move(*c);
}

std::string form_urlencode(std::string_view text) { return detail::form_urlencode(text); }

}  // namespace kavrel::network
