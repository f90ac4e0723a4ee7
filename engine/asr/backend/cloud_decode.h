#pragma once
// Decoding one block of samples through the cloud route's session. The route
// (the cloud recognition backend) owns the request, the preparation and the
// result; this entry only fixes the order: session check, preparation, decode.

#include <chrono>
#include <concepts>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace kavrel::asr::backend {

inline constexpr const char* kCloudSessionNotConnected = "cloud session not connected";

// What the entry needs of a cloud route. `prepare` answers an error text, nothing to
// decode (an empty optional) or a prepared request; `decode` takes the prepared
// request, the samples, the options and the monotonic time at which the call began.
// A value-initialised Result is the empty decode result.
template <class Route>
concept CloudDecodeRoute = requires(Route& route, const typename Route::Request& request,
                                    const typename Route::Prepared& prepared, std::span<const float> samples,
                                    const typename Route::Options& options, std::chrono::steady_clock::time_point at) {
  { route.session_connected() } -> std::convertible_to<bool>;
  {
    route.prepare(request)
  } -> std::same_as<std::expected<std::optional<typename Route::Prepared>, std::string>>;
  { route.decode(prepared, samples, options, at) } -> std::same_as<std::expected<typename Route::Result, std::string>>;
  requires std::default_initializable<typename Route::Result>;
};

template <CloudDecodeRoute Route>
std::expected<typename Route::Result, std::string> decode_with_session(Route& route,
                                                                        const typename Route::Request& request,
                                                                        std::span<const float> samples,
                                                                        const typename Route::Options& options) {
  const auto began = std::chrono::steady_clock::now();
  if (!route.session_connected()) return std::unexpected(std::string(kCloudSessionNotConnected));
  auto prepared = route.prepare(request);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (!*prepared) return typename Route::Result{};
  return route.decode(**prepared, samples, options, began);
}

}  // namespace kavrel::asr::backend
