// The mute, mute-reply and offline-status records: reading with their
// defaults and refusals, and the written forms.

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/audio_records.h"
#include "core/contract/mt_records.h"

namespace kavrel::ops::records {
namespace {

using json::Value;

// "" when the text reads as T, else the reader's message.
template <class T>
std::string error_of(const std::string& text) {
  // Starts from text, not from a parsed value, so that the duplicate-key case reaches the reader.
  auto r = json::from_text<T>(text);
  return r ? std::string() : r.error().message;
}

// Absent and null are different here: a missing flag takes its default of false, while an explicit
// null is refused. Unknown keys are ignored.
TEST(StateRecords, MuteConfigReadsWithDefaultsAndIsSentWithSortedKeys) {
  struct Case {
    const char* text;
    AudioMuteConfig value;
    const char* error;
  };
  // Rows with a message have `{}` as their value, which is never compared.
  const std::vector<Case> cases = {
      {"{}", {false, false}, ""},
      {R"({"micMuted":true})", {true, false}, ""},
      {R"({"desktopMuted":true,"other":1})", {false, true}, ""},
      {R"({"micMuted":"yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"micMuted":null})", {}, "invalid type: null, expected a boolean"},
      {R"({"micMuted":true,"micMuted":false})", {}, "duplicate field `micMuted`"},
      {"null", {}, "invalid type: null, expected struct AudioMuteConfig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<AudioMuteConfig>(c.text), c.error);
    // An empty message marks a row that reads. The first character is tested because `error` is a
    // `const char*`, and comparing it with "" would compare addresses. `error_of` returns only the
    // message, so the text is read a second time to get the value.
    if (*c.error == '\0') {
      EXPECT_EQ(*json::from_text<AudioMuteConfig>(c.text), c.value);
    }
  }
  // The engine's arguments and the event payload are the record as a JSON value.
  EXPECT_EQ(json::to_value(AudioMuteConfig{}).dump(), R"({"desktopMuted":false,"micMuted":false})");
  // The initialiser sets the microphone flag first, yet `desktopMuted` is written first, because a
  // JSON value orders its keys by name.
  EXPECT_EQ(json::to_value(AudioMuteConfig{true, false}).dump(), R"({"desktopMuted":false,"micMuted":true})");
}

// `active` may be absent or null, and both read as an empty optional. Once it is an object, both
// of its flags are required, and a missing one is reported by its own name without mention of
// `active`.
TEST(StateRecords, MuteReplyNeedsItsFlagsAndReadsActiveAsOptional) {
  struct Case {
    const char* text;
    const char* error;
    // Compared only for rows that read; the refused rows carry an empty optional as a filler.
    std::optional<ActiveSources> active;
  };
  const std::vector<Case> cases = {
      {R"({"mic_muted":true,"desktop_muted":false,"sources_changed":false})", "", std::nullopt},
      {R"({"mic_muted":true,"desktop_muted":false,"active":null,"sources_changed":true})", "", std::nullopt},
      {R"({"mic_muted":false,"desktop_muted":false,"active":{"mic":true,"desktop":false},"sources_changed":true})",
       "", ActiveSources{true, false}},
      {R"({"desktop_muted":false,"sources_changed":false})", "missing field `mic_muted`", std::nullopt},
      {R"({"mic_muted":false,"sources_changed":false})", "missing field `desktop_muted`", std::nullopt},
      {R"({"mic_muted":false,"desktop_muted":false})", "missing field `sources_changed`", std::nullopt},
      {R"({"mic_muted":false,"desktop_muted":false,"active":{"mic":true},"sources_changed":true})",
       "missing field `desktop`", std::nullopt},
      {R"({"mic_muted":false,"desktop_muted":false,"active":{"desktop":true},"sources_changed":true})",
       "missing field `mic`", std::nullopt},
      {R"({"mic_muted":1,"desktop_muted":false,"sources_changed":true})", "invalid type: integer `1`, expected a boolean",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_of<SetMuteReply>(c.text), c.error);
    if (*c.error == '\0') {
      EXPECT_EQ(json::from_text<SetMuteReply>(c.text)->active, c.active);
    }
  }
  // The debug text names the type and lists the fields as `mic`, then `desktop`, so it does not
  // follow the name order of a JSON value.
  EXPECT_EQ(json::debug_string(ActiveSources{true, false}), "ActiveSources { mic: true, desktop: false }");
}

TEST(StateRecords, OfflineStatusReadsBothEnumerationFormsAndLeavesNoReasonOut) {
  struct Case {
    const char* text;
    const char* error;      // "" when it reads
    // Left empty for refused rows, where nothing is written back.
    const char* rewritten;  // the compact text it is written back as
  };
  // `{"transcription_only":null}` is read as that variant and written back as the plain string, so
  // the object form never comes out again. The object must have exactly one key with a null value:
  // two keys are refused even when both are known variants, and so is a value of 1. A null
  // `reason` disappears on writing, whereas `level` is required. `to_text` writes the record's own
  // key order, whatever order the input had.
  const std::vector<Case> cases = {
      {R"({"isOffline":false,"level":"full","localMtReady":true,"asrReady":true})", "",
       R"({"isOffline":false,"level":"full","localMtReady":true,"asrReady":true})"},
      {R"({"isOffline":true,"level":"none","reason":null,"localMtReady":false,"asrReady":false})", "",
       R"({"isOffline":true,"level":"none","localMtReady":false,"asrReady":false})"},
      {R"({"asrReady":true,"localMtReady":false,"reason":"user_forced","level":{"transcription_only":null},"isOffline":true})",
       "", R"({"isOffline":true,"level":"transcription_only","reason":"user_forced","localMtReady":false,"asrReady":true})"},
      {R"({"isOffline":true,"level":"full","reason":{"rate_limited":null},"localMtReady":true,"asrReady":true})", "",
       R"({"isOffline":true,"level":"full","reason":"rate_limited","localMtReady":true,"asrReady":true})"},
      {R"({"isOffline":true,"localMtReady":true,"asrReady":true})", "missing field `level`", ""},
      {R"({"isOffline":true,"level":"partial","localMtReady":true,"asrReady":true})",
       "unknown variant `partial`, expected one of `full`, `transcription_only`, `none`", ""},
      {R"({"isOffline":true,"level":"full","reason":"offline","localMtReady":true,"asrReady":true})",
       "unknown variant `offline`, expected one of `network_unavailable`, `cloud_error`, `circuit_breaker_open`, "
       "`user_forced`, `rate_limited`",
       ""},
      {R"({"isOffline":true,"level":{"full":null,"none":null},"localMtReady":true,"asrReady":true})",
       "invalid value: map, expected map with a single key", ""},
      {R"({"isOffline":true,"level":{"full":1},"localMtReady":true,"asrReady":true})",
       "invalid type: integer `1`, expected unit", ""},
      {R"({"isOffline":true,"level":3,"localMtReady":true,"asrReady":true})",
       "invalid type: integer `3`, expected string or map", ""},
      {R"({"isOffline":true,"level":"full","localMtReady":true})", "missing field `asrReady`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = json::from_text<OfflineStatus>(c.text);
    // The explicit empty `std::string` gives a successful read the same "" that marks such rows in
    // the table, so one comparison covers both outcomes.
    EXPECT_EQ(read ? std::string() : read.error().message, c.error);
    if (read) {
      EXPECT_EQ(json::to_text(*read).value(), c.rewritten);
    }
  }
}

}  // namespace
}  // namespace kavrel::ops::records
