#pragma once
// The model names an environment variable lists, separated by commas ("flan-t5-base-en,flan-t5-large-en"),
// empty names left out; `fallback` alone when it names none.

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::bench_models {

inline std::vector<std::string> names_from_env(const char* variable, const char* fallback) {
  std::vector<std::string> out;
  const char* names = std::getenv(variable);
  std::string_view rest = names != nullptr ? names : "";
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    if (const auto name = rest.substr(0, comma); !name.empty()) out.emplace_back(name);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (out.empty()) out.emplace_back(fallback);
  return out;
}

}  // namespace kavrel::bench_models
