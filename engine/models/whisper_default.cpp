/*
 * Gathers what the model choice needs to know of the machine: its processors, its physical memory
 * and the fixed decode times. this_computer() reads the system's values first, lets a test build's
 * environment words overwrite them, and then fills the decode times still at zero from the pace
 * store. whisper_threads_here() turns the same picture into a thread count for one model.
 */
#include "engine/models/whisper_default.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "core/runtime/cores.h"
#include "engine/models/pace_store.h"

namespace kavrel::models {
namespace {

#ifdef KAVREL_TEST_COMPUTER
// Test builds: KAVREL_TEST_COMPUTER gives the computer an application test plays, as words
// separated by blanks: "cores=N", "memory_mb=N" and, for a model of kWhisperModels, "SIZE=SECONDS"
// (its fixed decode; a model it names is never measured). What it does not name is read as usual.
void play_test_computer(Computer& computer) {
  const char* given = std::getenv("KAVREL_TEST_COMPUTER");
  if (given == nullptr) return;
  std::string_view rest(given);
  while (!rest.empty()) {
    // At the last word find gives npos, so the word is all that is left and the rest becomes
    // empty, which ends the loop. Two blanks in a row give an empty word, skipped for want of '='.
    const auto blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    const auto equals = word.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = word.substr(0, equals);
    const std::string value(word.substr(equals + 1));
    if (key == "cores") {
      computer.cores = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (key == "memory_mb") {
      computer.memory_mb = std::strtoull(value.c_str(), nullptr, 10);
    } else {
      for (std::size_t i = 0; i < kWhisperModels.size(); ++i) {
        if (kWhisperModels[i].size == key) computer.decode_s[i] = std::strtof(value.c_str(), nullptr);
      }
    }
  }
}
#endif

}  // namespace

bool test_computer_names(const WhisperModel& model) noexcept {
#ifdef KAVREL_TEST_COMPUTER
  Computer given;
  play_test_computer(given);
  // The Computer starts empty, so a figure above zero can come from the environment alone;
  // "SIZE=0" counts as not named.
  return given.decode_s[whisper_index(model)] > 0.0F;
#else
  (void)model;
  return false;
#endif
}

Computer this_computer() noexcept {
  Computer computer;
  computer.cores = runtime::available_cores();
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  // sysconf answers -1 where it cannot tell, and the memory then stays 0. For example, 4194304
  // pages of 4096 bytes give 16384 MiB.
  if (pages > 0 && page > 0) {
    computer.memory_mb = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / (1024U * 1024U);
  }
#ifdef KAVREL_TEST_COMPUTER
  play_test_computer(computer);
#endif
  for (std::size_t i = 0; i < kWhisperModels.size(); ++i) {
    if (computer.decode_s[i] > 0.0F) continue;
    if (const auto seconds = pace_store::measured(kWhisperModels[i], computer.cores)) computer.decode_s[i] = *seconds;
  }
  return computer;
}

std::uint32_t whisper_threads_here(const WhisperModel& model) noexcept {
  Computer computer = this_computer();
  // A played count of 16 on 4 available processors is cut to 4 here, after the pace lookup has
  // used 16.
  computer.cores = std::min(computer.cores, runtime::available_cores());
  return whisper_threads(model, computer);
}

}  // namespace kavrel::models
