#pragma once
// Which execution provider an engine component asks ONNX Runtime for: the
// platform's accelerated provider or the CPU. Components name their choice in
// their log lines with the fixed display text, the same on every platform
// ("DirectML" also where another accelerated provider is registered for it);
// a width, fill or alignment in the format is not applied.

#include <algorithm>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace kavrel::inference::ort {

enum class ExecutionProvider : std::uint8_t { DirectML = 0, Cpu = 1 };

constexpr std::string_view display_name(ExecutionProvider provider) noexcept {
  return provider == ExecutionProvider::DirectML ? "DirectML" : "Cpu";
}

}  // namespace kavrel::inference::ort

template <>
struct fmt::formatter<kavrel::inference::ort::ExecutionProvider> {
  // The format's options are read and ignored: the name is written as it stands.
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(kavrel::inference::ort::ExecutionProvider provider, Context& ctx) const {
    const std::string_view name = kavrel::inference::ort::display_name(provider);
    return std::copy(name.begin(), name.end(), ctx.out());
  }
};
