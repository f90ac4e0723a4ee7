#pragma once
// The built-in mock utterances that the developer operation "dev.mock_message"
// turns into translation results without audio.

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::asr::dev_mock {

struct MockUtterance {
  std::string text;
  std::string language;  // two letters
  std::string source;    // "microphone" or "desktop"
  bool operator==(const MockUtterance&) const = default;
};

// Ten scenarios, 81 utterances in all, built anew on every call.
std::vector<std::vector<MockUtterance>> sample_utterances();

// The utterance for the operation's sequence number n (taken as 1 when
// smaller): entry (n - 1) modulo 81 of the flattened scenarios.
MockUtterance utterance_for_sequence(std::int64_t n);

}  // namespace kavrel::asr::dev_mock
