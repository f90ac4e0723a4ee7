#pragma once
// The command line of a benchmark program: "--name VALUE" pairs, each written into the text or the
// number it names; anything else ends the program with its usage line. Header-only.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kavrel::bench_flags {

struct Flag {
  std::string_view name;  // "--translator"
  std::string* text = nullptr;
  int* number = nullptr;
};

// Reads argv[1..]; on an unknown flag or one without its value, prints "usage: {usage}" and exits 1.
inline void read(int argc, char** argv, std::initializer_list<Flag> flags, const char* usage) {
  const auto stop = [&](const std::string& why) {
    std::fprintf(stderr, "%s\nusage: %s\n", why.c_str(), usage);
    std::exit(1);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const Flag* flag = nullptr;
    for (const Flag& f : flags) {
      if (f.name == a) flag = &f;
    }
    if (flag == nullptr) stop("unknown argument " + std::string{a});
    if (i + 1 >= argc) stop(std::string{a} + " wants a value");
    const char* value = argv[++i];
    if (flag->text != nullptr) *flag->text = value;
    if (flag->number != nullptr) *flag->number = std::atoi(value);
  }
}

}  // namespace kavrel::bench_flags
