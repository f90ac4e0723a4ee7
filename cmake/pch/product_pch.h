// Headers most units of the product libraries parse: compiled once and reused by
// every library of ours that is compiled with the same flags.
// <utility> first: Asio's coroutine headers need it seen before them.
//
// Asio stays out: its headers emit their error categories, service ids and
// thread-local statics into every unit that sees them, which then compiles them
// (a third of a second at -O2). The units that use Asio parse it themselves.
#include <utility>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
