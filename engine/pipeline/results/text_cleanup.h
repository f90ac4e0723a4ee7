#pragma once
// Clean-up of a recognised text before the result loop shows it:
//
// - Hotword correction, on interims and finals: the corrector the loop holds
//   rewrites known misrecognitions of the user's hotwords. It follows edits of
//   the hotword dictionaries during the session: whenever their snapshot has
//   changed since it was built, it is rebuilt before it is applied.
// - Repeats of the last final, on interims only: right after a final some
//   recognizers send an interim that still repeats the final's text, alone or
//   followed by the first words of the next utterance. For 200 ms after each
//   final, an interim of the same stream that equals the final's text (or is
//   that text followed only by white space) is dropped, and one that begins
//   with it loses that beginning.
//
// Texts are compared byte for byte; recognised text reaches the log only in
// redacted form.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/host/time_source.h"

namespace kavrel::pipeline::results {

struct Corrected {
  std::string text;
  std::size_t corrections = 0;
};

// The hotword post-processing corrector as the clean-up uses it. The hotword
// dictionaries provide it; without one, texts pass uncorrected.
class HotwordCorrector {
 public:
  virtual ~HotwordCorrector() = default;
  // The identity of the hotword dictionaries' current snapshot; it changes
  // whenever they are reloaded or edited.
  virtual std::shared_ptr<const void> snapshot() const = 0;
  // Rebuilds the rules from the dictionaries' current entries.
  virtual void rebuild() = 0;
  // The text with every rule whose languages hold `language` (compared byte
  // for byte) applied, and the number of corrections made.
  virtual Corrected apply(std::string_view text, std::string_view language) const = 0;
};

// Where a dropped interim is reported: the developer recorder's event stream
// ("stale_partial_filtered" with the fields source, text and reason).
class StaleInterimSink {
 public:
  virtual ~StaleInterimSink() = default;
  // `source` is "mic" for stream 0 and "desktop" for the others; `reason` is
  // "exact_match" or "prefix_stripped".
  virtual void stale_partial_filtered(std::string_view source, std::string_view text, std::string_view reason) = 0;
};

// One text of a recognition result going through the clean-up: the result's
// text, or the held text of a gated interim.
struct ResultText {
  std::uint32_t stream = 0;
  bool is_final = false;
  std::string& text;
  const std::optional<std::string>& label;
  // Whether the stream has an open message (an utterance not yet completed).
  bool has_open_message = false;
};

enum class CleanupOutcome { keep, drop };

// The clean-up state of one result loop: the corrector, the snapshot it was
// built from, and each stream's last final text and the instant it completed.
// Used by the loop's task only.
class TextCleanup {
 public:
  // `corrector` may be null (no hotword correction).
  TextCleanup(std::shared_ptr<HotwordCorrector> corrector, std::shared_ptr<const host::TimeSource> time);

  // Called when a final completes the stream's message: interims of the
  // stream are compared with `text` for the next 200 ms.
  void remember_final(std::uint32_t stream, std::string text);

  // Cleans a text that is not blank. Drop means no later stage runs for the
  // result; the dropped interim is reported to `sink` when there is one.
  CleanupOutcome clean(ResultText result, StaleInterimSink* sink);

  // The held text of a gated interim: corrected like an interim's text, then
  // dropped when it repeats the stream's last final of under 200 ms ago, or
  // stripped of that final at its start. Silent, and the last final stays.
  CleanupOutcome clean_held(std::uint32_t stream, std::string& text, const std::optional<std::string>& label);

  // Whether the stream still has a last final to compare interims with.
  bool remembers_final(std::uint32_t stream) const { return last_final_.contains(stream); }

 private:
  void correct(ResultText& result);
  CleanupOutcome strip_repeat(ResultText& result, StaleInterimSink* sink);

  struct LastFinal {
    std::string text;
    host::TimeSource::Duration at{};
  };

  std::shared_ptr<HotwordCorrector> corrector_;
  std::shared_ptr<const void> corrector_snapshot_;
  std::shared_ptr<const host::TimeSource> time_;
  std::map<std::uint32_t, LastFinal> last_final_;
};

}  // namespace kavrel::pipeline::results
