#pragma once
// Header maps and the answer of an HTTP request, shared by the HTTP client and
// the code that inspects answers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::http {

// Header fields in order; names keep their case and are compared without
// regard to ASCII case.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

// First value of `name` in `headers`, compared without regard to ASCII case.
std::optional<std::string_view> find_header(const HeaderMap& headers, std::string_view name) noexcept;

// True when the names are equal ignoring ASCII case.
bool header_name_equals(std::string_view a, std::string_view b) noexcept;

struct Response {
  int status = 0;
  HeaderMap headers;  // of the final answer
  std::string body;
  std::string url;    // the address that gave this answer (after redirects)

  std::optional<std::string_view> header(std::string_view name) const noexcept {
    return find_header(headers, name);
  }
};

}  // namespace kavrel::http
