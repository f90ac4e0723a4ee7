#pragma once
// The engine's client for the service API: the shared builder, the client
// identification headers on every request and a 30 s limit per request.
// (It lives beside the client builder; core/http holds the headers.)

#include <chrono>

#include "network/http_client.h"

namespace kavrel::http {

inline constexpr std::chrono::milliseconds kApiRequestTimeout{30'000};

// A new client on every call; callers keep theirs for the life of their
// service object. A build failure is an internal fault: throws
// std::runtime_error("Failed to create HTTP client").
network::Client api_client();

namespace detail {
// api_client() on another base builder (tests: a resolver and trust of their own).
network::Client api_client_from(network::ClientBuilder base);
}  // namespace detail

}  // namespace kavrel::http
