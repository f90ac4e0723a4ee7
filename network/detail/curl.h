#pragma once
// Small helpers around libcurl shared by the HTTP client and the DNS-over-HTTPS
// exchanges. Internal to the network module.

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/response.h"
#include "network/dns/address.h"

namespace kavrel::network::detail {

// Initialises libcurl once per process; false when that failed.
bool curl_ready() noexcept;

struct EasyDeleter {
  void operator()(CURL* e) const noexcept { curl_easy_cleanup(e); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Appends `line` to the list; false when out of memory.
bool slist_append(SlistPtr& list, const std::string& line);

// application/x-www-form-urlencoded serialisation of one name or value.
std::string form_urlencode(std::string_view text);

// A CURLOPT_RESOLVE entry: "host:port:addr1,[v6addr]".
std::string resolve_entry(std::string_view host, std::uint16_t port, const dns::AddressList& addresses);

// Collects the header fields of the last answer of a transfer (earlier ones,
// such as interim 1xx answers, are dropped). For CURLOPT_HEADERFUNCTION with
// the collector as CURLOPT_HEADERDATA.
struct HeaderCollector {
  http::HeaderMap headers;
  static size_t callback(char* data, size_t size, size_t count, void* self) noexcept;
};

// A response body kept up to `limit` bytes. For CURLOPT_WRITEFUNCTION with
// the body as CURLOPT_WRITEDATA, or called from a write callback of one's own.
struct CappedBody {
  std::size_t limit;
  std::string text;
  bool too_large = false;  // some bytes were refused for the limit
  // Keeps the `n` bytes and answers `n`; answers 0 (which stops the transfer)
  // when they would pass the limit (setting too_large) or memory runs out.
  std::size_t append(const char* data, std::size_t n) noexcept;
  static size_t write(char* data, size_t size, size_t count, void* self) noexcept;
};

// A transport failure's text: curl's message plus the detail of its error buffer.
std::string describe(CURLcode code, const char* error_buffer);

}  // namespace kavrel::network::detail
