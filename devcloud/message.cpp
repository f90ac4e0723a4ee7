// The Beast-free parts of the server's public types.
#include <algorithm>
#include <cctype>

#include "devcloud/server.h"

namespace kavrel::devcloud {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal takes its length from `a` alone and would read
  // past the end of a shorter `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so bytes from 0x80 up
           // must become unsigned char first.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first match in list order; a repeated header's later values show only through
// header_values(). A header present with an empty value gives an empty text, not std::nullopt.
std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) out.push_back(v);
  }
  return out;
}

Response json_response(int status, std::string json_text) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(json_text), {}};
}

// The handler owns the answer and returns a copy per call, so one handler can serve repeated
// requests with the same status, headers, body and delay.
Handler respond(int status, Headers headers, std::string body, std::chrono::milliseconds delay) {
  Response canned{status, std::move(headers), std::move(body), delay};
  return [canned = std::move(canned)](const Request&) { return canned; };
}

std::string ServerError::message() const {
  switch (code) {
    case ServerErrc::invalid_option:
      return "invalid option: " + detail;
    case ServerErrc::not_loopback:
      return "only loopback addresses are accepted, not " + detail;
    case ServerErrc::tls_setup_failed:
      return "TLS set-up failed: " + detail;
    case ServerErrc::data_invalid:
      return "cannot load the answer files: " + detail;
    case ServerErrc::voice_model_invalid:
      return "cannot load the voice model: " + detail;
    case ServerErrc::translator_invalid:
      return "cannot load the translation model: " + detail;
    case ServerErrc::upgrader_invalid:
      return "cannot load the upgrader's model: " + detail;
    case ServerErrc::listen_failed:
      return "cannot listen on " + detail;
    case ServerErrc::internal:
      return "cannot start the server: " + detail;
  }
  // Reached only by a code without a case above; the bare detail is then the whole message.
  return detail;
}

}  // namespace kavrel::devcloud
