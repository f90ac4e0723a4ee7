#pragma once
// A recognizer for pipeline tests: each chunk of a stream takes the next
// scripted result of that stream (none when the script is empty), and a
// stream's flush hands out the result set for it.

#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "engine/pipeline/intake/audio_router.h"

namespace kavrel::test {

class ScriptedRecognizer final : public pipeline::intake::RouterRecognizer {
 public:
  static pipeline::intake::RecognizerResult result(std::string text, bool final) {
    pipeline::intake::RecognizerResult r;
    r.text = std::move(text);
    r.is_final = final;
    r.confidence = 0.9F;
    return r;
  }

  // The answer to the stream's next chunk, or (`at_flush`) to its flush,
  // with the language label the recognizer gives it.
  void say(std::uint32_t stream, std::string text, bool final, bool at_flush = false,
           std::optional<std::string> language = std::nullopt) {
    pipeline::intake::RecognizerResult r = result(std::move(text), final);
    r.language = std::move(language);
    std::lock_guard lock(m_);
    if (at_flush) {
      flush_[stream] = std::move(r);
    } else {
      script_[stream].push_back(std::move(r));
    }
  }

  // A whole result (with its own audio, confidence or token times) for the
  // stream's next chunk, or (`at_flush`) for its flush.
  void say_result(std::uint32_t stream, pipeline::intake::RecognizerResult r, bool at_flush = false) {
    std::lock_guard lock(m_);
    if (at_flush) {
      flush_[stream] = std::move(r);
    } else {
      script_[stream].push_back(std::move(r));
    }
  }

  std::expected<std::optional<pipeline::intake::RecognizerResult>, std::string> process_chunk(std::uint32_t stream,
                                                                                  std::span<const float>) override {
    std::lock_guard lock(m_);
    auto& q = script_[stream];
    if (q.empty()) return std::optional<pipeline::intake::RecognizerResult>{};
    auto r = std::move(q.front());
    q.pop_front();
    return std::optional(std::move(r));
  }
  std::optional<pipeline::intake::RecognizerResult> finalize_stream(std::uint32_t stream) override {
    std::lock_guard lock(m_);
    return std::exchange(flush_[stream], std::nullopt);
  }
  void reset_stream(std::uint32_t) override {}
  // Whether the stream is reported as hearing speech from now on (none: no status at all).
  void set_speaking(std::uint32_t stream, std::optional<bool> speaking) {
    std::lock_guard lock(m_);
    speaking_[stream] = speaking;
  }
  std::optional<pipeline::intake::RecognizerStatus> stream_status(std::uint32_t stream) const override {
    std::lock_guard lock(m_);
    const auto found = speaking_.find(stream);
    if (found == speaking_.end() || !found->second) return std::nullopt;
    return pipeline::intake::RecognizerStatus{0, 0.5F, *found->second};
  }

 private:
  mutable std::mutex m_;
  std::map<std::uint32_t, std::deque<pipeline::intake::RecognizerResult>> script_;
  std::map<std::uint32_t, std::optional<bool>> speaking_;
  std::map<std::uint32_t, std::optional<pipeline::intake::RecognizerResult>> flush_;
};

}  // namespace kavrel::test
