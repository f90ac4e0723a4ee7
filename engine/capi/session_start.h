#pragma once
// Helpers of kavrel_sdk_session_start: the recognition-language list, the
// profile words, and the bounded blocking run of the start.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/capi/status.h"
#include "engine/pipeline/host_fed.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::capi {

// Cuts the text at every comma, trims Unicode white space around each piece and
// drops the pieces left empty; absent text gives the empty list. Pieces are
// neither checked nor normalised.
std::vector<std::string> split_language_list(std::optional<std::string_view> text);

// Accepts exactly "gaming", "meeting" or "noisy"; anything else is status 2
// "profile '{p}' is not gaming, meeting or noisy".
std::optional<Failure> check_session_profile(std::string_view profile);

// How long kavrel_sdk_session_start waits for a start: building a pipeline loads
// recognition and translation models, which takes seconds, never minutes.
inline constexpr std::chrono::milliseconds kSessionStartBound = std::chrono::seconds(120);

// Runs the start on the runtime's workers while the calling thread sleeps, and
// returns its result; when it has not finished within `bound`, the caller gets
// "session start did not finish within {n} s", and a session that starts later
// anyway is stopped and its gate closed, so nothing keeps running unowned.
host_fed::StartResult block_on_session_start(runtime::Runtime& rt, boost::asio::awaitable<host_fed::StartResult> work,
                                             std::chrono::milliseconds bound = kSessionStartBound);

}  // namespace kavrel::capi
