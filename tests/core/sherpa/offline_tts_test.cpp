#include "core/sherpa/offline_tts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::sherpa {
namespace {

// A library that exports `exported`: each slot bound to a distinct non-null address; the
// names asked for, in order.
struct FakeLibrary {
  std::set<std::string> exported;
  std::vector<std::string> asked;
  int next = 1;

  template <class Fn>
  bool operator()(Fn& slot, const char* name) {
    asked.emplace_back(name);
    if (!exported.contains(name)) return false;
    slot = reinterpret_cast<Fn>(static_cast<std::uintptr_t>(next++));
    return true;
  }
};

const std::vector<std::string> kNames = {"SherpaOnnxCreateOfflineTts", "SherpaOnnxDestroyOfflineTts",
                                         "SherpaOnnxOfflineTtsSampleRate", "SherpaOnnxOfflineTtsGenerate",
                                         "SherpaOnnxDestroyOfflineTtsGeneratedAudio"};

TEST(OfflineTtsApi, EveryEntryPointIsBoundByItsExportedNameOrTheFirstMissingOneIsNamed) {
  const struct {
    const char* lacking;  // null: the library exports every name
    std::size_t bound;    // the slots bound, in order
  } cases[] = {{nullptr, 5}, {"SherpaOnnxCreateOfflineTts", 0}, {"SherpaOnnxOfflineTtsGenerate", 3},
               {"SherpaOnnxDestroyOfflineTtsGeneratedAudio", 4}};
  for (const auto& c : cases) {
    FakeLibrary library;
    library.exported = {kNames.begin(), kNames.end()};
    if (c.lacking != nullptr) library.exported.erase(c.lacking);
    OfflineTtsApi api;
    const char* missing = bind_offline_tts(api, library);
    const std::string why = c.lacking != nullptr ? c.lacking : "all exported";
    if (c.lacking == nullptr) {
      EXPECT_EQ(missing, nullptr) << why;
    } else {
      ASSERT_NE(missing, nullptr) << why;
      EXPECT_EQ(std::string_view{missing}, c.lacking);
    }
    const std::size_t asked = std::min(c.bound + 1, kNames.size());
    EXPECT_EQ(library.asked, std::vector<std::string>(kNames.begin(), kNames.begin() + static_cast<std::ptrdiff_t>(asked)))
        << why << ": nothing is asked for after the first missing name";
    const std::vector<bool> set = {api.create != nullptr, api.destroy != nullptr, api.sample_rate != nullptr,
                                   api.generate != nullptr, api.destroy_audio != nullptr};
    for (std::size_t i = 0; i < set.size(); ++i) EXPECT_EQ(set[i], i < c.bound) << why << ": slot " << i;
  }
}

}  // namespace
}  // namespace kavrel::sherpa
