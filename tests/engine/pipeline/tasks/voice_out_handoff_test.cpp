// Handing translated finals to voice out: which are spoken, in which
// language, and where a mismatch goes.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/host/time_source.h"
#include "engine/pipeline/tasks/voice_out_handoff.h"

namespace kavrel::pipeline::tasks {
namespace {

using namespace std::chrono_literals;

// Its fields are set per case and answer the handoff, while the two lists keep what it was asked
// and what it was sent. A segment that was asked about but not sent can thus be told from one that
// was never asked about.
class FakeBinding final : public VoiceOutLanguageBinding {
 public:
  std::optional<std::string> language;
  bool speaks = true;
  std::vector<SpeakRequest> sent;
  std::vector<std::string> asked;

  std::optional<std::string> voice_out_language() const override { return language; }
  bool speaks_segment(std::string_view utterance_id, std::uint32_t segment) const override {
    // The override is const, so logging the question takes a cast. That is well defined here
    // because the test creates the object as non-const. Segment 3 of "utt-9" is logged as
    // "utt-9#3".
    const_cast<FakeBinding*>(this)->asked.push_back(std::string(utterance_id) + "#" + std::to_string(segment));
    return speaks;
  }
  // The fixed value comes back as `state` in the request, which shows that the handoff reads it
  // from the binding.
  std::uint64_t state_value() const override { return 42; }
  void send(SpeakRequest request) override { sent.push_back(std::move(request)); }
};

class RecordingSpeech final : public ResultContext {
 public:
  std::vector<std::string> spoken;
  // Joining both arguments lets one string comparison check text and language together, as in "gg
  // wp|en".
  void enqueue_final(std::string_view text, std::string_view language) override {
    spoken.push_back(std::string(text) + "|" + std::string(language));
  }
};

// Only the primary subtag counts, whatever its case and whether "-" or "_" follows it: "en_GB"
// accepts "EN". With no voice language any language is spoken, but whitespace-only text stays
// silent.
TEST(VoiceOutHandoff, SegmentCheck) {
  struct Case {
    std::optional<std::string> voice_language;
    const char* text;
    const char* language;
    SegmentCheck::Kind kind;
  } cases[] = {
      {std::nullopt, "hello", "en", SegmentCheck::Kind::Speak},
      {"EN", "hello", "en-US", SegmentCheck::Kind::Speak},
      {"en_GB", "hello", "EN", SegmentCheck::Kind::Speak},
      {"ja", "hello", "en", SegmentCheck::Kind::Mismatch},
      {"en", "hello", "auto", SegmentCheck::Kind::Mismatch},
      {std::nullopt, " \n\t", "en", SegmentCheck::Kind::Silent},
      {"en", "", "en", SegmentCheck::Kind::Silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " in " + c.language + " for " + c.voice_language.value_or("none"));
    const auto check = check_segment(c.voice_language, c.text, c.language);
    EXPECT_EQ(check.kind, c.kind);
    // For a silent result only the kind is pinned; its text and language are left open.
    if (c.kind != SegmentCheck::Kind::Silent) {
      EXPECT_EQ(check.text, c.text);
      EXPECT_EQ(check.language, c.language);
    }
  }
}

TEST(VoiceOutHandoff, BindingDecidesAndReceivesTheSpeakRequest) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  // Moves the clock off its start, so that `at` must come out as the 1500 ms elapsed and not as
  // zero or the start value.
  time->advance(1500ms);
  struct Case {
    const char* name;
    std::optional<std::string> language;
    bool speaks;
    std::uint32_t stream;
    const char* text;
    bool sent;
  } cases[] = {
      {"matching language", "en", true, 0, "good game", true},
      {"follow speaks any language", "follow", true, 0, "good game", true},
      {"desktop is never spoken", "en", true, 1, "good game", false},
      {"binding without a language", std::nullopt, true, 0, "good game", false},
      {"segment not to be spoken", "en", false, 0, "good game", false},
      {"other language", "ja", true, 0, "good game", false},
      {"follow, blank text", "follow", true, 0, "   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto binding = std::make_shared<FakeBinding>();
    binding->language = c.language;
    binding->speaks = c.speaks;
    auto speech = std::make_shared<RecordingSpeech>();
    MismatchRecord mismatches;
    auto state = std::make_shared<VoiceOutState>();
    // The pipeline's own voice out is switched on, so the check that nothing was spoken cannot
    // pass just because it was off.
    state->enabled = true;
    voice_out_handoff({binding, state, speech, &mismatches, time}, c.stream, "utt-9", 3, c.text, "en-US");
    if (c.sent) {
      // Fatal on purpose: reading `sent[0]` from an empty list would be undefined.
      ASSERT_EQ(binding->sent.size(), 1U);
      const auto& r = binding->sent[0];
      EXPECT_EQ(r.text, c.text);
      // The request carries the segment's own full tag, not the binding's "en" or "follow".
      EXPECT_EQ(r.language, "en-US");
      EXPECT_EQ(r.utterance_id, "utt-9");
      EXPECT_EQ(r.segment, 3U);
      EXPECT_EQ(r.state, 42U);
      EXPECT_EQ(r.at, 1500ms);
    } else {
      EXPECT_TRUE(binding->sent.empty());
    }
    // The binding is asked exactly once even when the text is blank or the language differs, so
    // neither check may suppress the question. Rows without a language or on another stream leave
    // this open.
    if (c.language && c.stream == 0) {
      EXPECT_EQ(binding->asked, (std::vector<std::string>{"utt-9#3"}));
    }
    // With a binding the pipeline's own voice out stays out of it.
    EXPECT_TRUE(speech->spoken.empty());
    // A language mismatch under a binding, as in the "ja" row, is dropped without a record.
    EXPECT_FALSE(mismatches.last());
  }
}

// With a null binding the shared state decides. No row both speaks and records a mismatch, and
// blank text does neither, even when the target language differs.
TEST(VoiceOutHandoff, OwnVoiceOutSpeaksOrRecordsTheMismatch) {
  auto time = std::make_shared<host::ManualTime>(1'700'000'000);
  time->advance(2s);
  struct Case {
    const char* name;
    bool has_state;
    bool enabled;
    std::optional<std::string> target;
    std::uint32_t stream;
    const char* text;
    std::vector<std::string> spoken;
    bool mismatch;
  } cases[] = {
      {"no target language", true, true, std::nullopt, 0, "gg wp", {"gg wp|en"}, false},
      {"same primary subtag", true, true, "EN-gb", 0, "gg wp", {"gg wp|en"}, false},
      {"other language", true, true, "ja", 0, "gg wp", {}, true},
      {"voice out off", true, false, std::nullopt, 0, "gg wp", {}, false},
      {"no voice-out state", false, true, std::nullopt, 0, "gg wp", {}, false},
      {"desktop", true, true, std::nullopt, 1, "gg wp", {}, false},
      {"blank text", true, true, "ja", 0, " ", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<VoiceOutState> state;
    // Without this the handoff gets a null state, which it must take as nothing to speak; the
    // row's `enabled` then plays no part.
    if (c.has_state) {
      state = std::make_shared<VoiceOutState>();
      state->enabled = c.enabled;
      state->target_language = c.target;
    }
    auto speech = std::make_shared<RecordingSpeech>();
    MismatchRecord mismatches;
    voice_out_handoff({nullptr, state, speech, &mismatches, time}, c.stream, "utt-1", 0, c.text, "en");
    EXPECT_EQ(speech->spoken, c.spoken);
    const auto seen = mismatches.last();
    ASSERT_EQ(seen.has_value(), c.mismatch);
    if (seen) {
      EXPECT_EQ(seen->check.kind, SegmentCheck::Kind::Mismatch);
      EXPECT_EQ(seen->check.text, "gg wp");
      EXPECT_EQ(seen->check.language, "en");
      // The record is stamped with elapsed time, here the 2 s advanced above.
      EXPECT_EQ(seen->at, 2000ms);
    }
  }
}

}  // namespace
}  // namespace kavrel::pipeline::tasks
