// Where one line of the game's speech ends, in the real application: this computer's Piper voice
// plays into the game's output, the application records its monitor and hears it with the real
// whisper-tiny it downloads from the stand-in serving the make-run catalogue, and the history is
// read as the page shows it. A sentence that pauses at its comma for up to 0.6 s is one line (Whisper
// often ends the clause before the pause with a full stop); two sentences with a pause of over a
// second between them are two; a sentence after half a minute of quiet is one line. Screenshot "spoken-pauses-*.png" in the build tree.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/sherpa_voice.h"
#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16000;

void write_pcm16_wav(const stdfs::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4), u32(36 + bytes), out.write("WAVEfmt ", 8), u32(16), u16(1), u16(1), u32(kRate),
      u32(kRate * 2), u16(2), u16(16), out.write("data", 4), u32(bytes);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(bytes));
}

// The voice's samples without the quiet it leaves before and after the words (below 1 % of the
// peak), so that a pause put between two clauses is the pause heard.
std::vector<std::int16_t> words_only(const std::vector<std::int16_t>& s) {
  int peak = 1;
  for (std::int16_t v : s) peak = std::max(peak, std::abs(int{v}));
  std::size_t from = 0, to = s.size();
  while (from < to && std::abs(int{s[from]}) < peak / 100) ++from;
  while (to > from && std::abs(int{s[to - 1]}) < peak / 100) --to;
  return {s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to)};
}

class SpokenPauses : public PlayerSession {
 protected:
  SpokenPauses() {
    preinstalled_models_ = false;
    shot_prefix_ = "spoken-pauses-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  struct Spoken {
    const char* name;
    std::vector<const char*> clauses;  // spoken one after the other, `pause_ms` apart
    int pause_ms;
    std::size_t lines;
    stdfs::path wav;
    std::chrono::seconds quiet_before{0};  // the game says nothing this long before it
  };

  // `s` spoken by the Piper voice into a WAV file, a third of a second of quiet around it.
  void speak(devcloud::sherpa_voice::Voice& voice, Spoken& s) {
    std::vector<std::int16_t> all(kRate / 3, 0);
    for (std::size_t i = 0; i < s.clauses.size(); ++i) {
      auto spoken = voice.speak(s.clauses[i], kRate);
      ASSERT_TRUE(spoken) << spoken.error();
      if (i > 0) all.resize(all.size() + static_cast<std::size_t>(s.pause_ms) * kRate / 1000, 0);
      const auto words = words_only(spoken->samples);
      all.insert(all.end(), words.begin(), words.end());
    }
    all.resize(all.size() + kRate / 3, 0);
    s.wav = dir() / (std::string("pause-") + s.name + ".wav");
    write_pcm16_wav(s.wav, all);
  }
};

// The game's entries in the history from the `from`-th on, and whether all of them are finished
// and there is one for each of the utterances `finals`.
constexpr const char* kDesktopLines = R"(((from, finals) => {
    const all = [...document.querySelectorAll('.history-entry.from-desktop')];
    const d = all.slice(from);
    const lines = d.map(e => e.querySelector('.original')?.textContent ?? e.querySelector('.translated')?.textContent ?? '');
    const shown = id => all.some(e => e.dataset.id === id || (e.dataset.id ?? '').startsWith(id + '-seg-'));
    return {done: d.every(e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending') && finals.every(shown),
            lines};
  }))";

TEST_F(SpokenPauses, ASentenceWithACommaPauseIsOneLineAndTwoSentencesAreTwo) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  std::vector<Spoken> cases = {
      {"comma", {"Good game everyone,", "see you tomorrow."}, 600, 1, {}},
      {"comma-2", {"Nice shot,", "that was a great play."}, 600, 1, {}},
      {"comma-3", {"Watch the left flank,", "someone is coming."}, 600, 1, {}},
      {"natural", {"Rotate to B, they are pushing mid."}, 0, 1, {}},
      {"two-sentences", {"Good game everyone.", "See you tomorrow."}, 1200, 2, {}},
      // The first sentence after half a minute of quiet is one line too, not its first word alone.
      {"after-quiet", {"Fall back to the tower, we need to regroup."}, 0, 1, {}, 33s},
  };
  {
    devcloud::VoiceModelOptions options;
    options.model_dir = stdfs::path(KAVREL_DEPS_DIR) / "real-models" / "piper-en-us-ljspeech";
    auto voice = devcloud::sherpa_voice::Voice::load(options);
    ASSERT_TRUE(voice) << voice.error() << " (run scripts/bootstrap)";
    for (Spoken& s : cases) {
      speak(**voice, s);
      ASSERT_FALSE(HasFatalFailure());
    }
  }

  pid_t app = start_app("pauses");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  eval(R"(
      window.__events = [];
      for (const name of ['pipeline-ready', 'pipeline-start-error', 'pipeline-init-error'])
        window.__KAVREL_IPC__.listen(name, e => window.__events.push({name: e.event, payload: e.payload}));
      return true)");
  // The start fetches whisper-tiny from the catalogue and becomes ready.
  click(".start-btn");
  ASSERT_TRUE(until("return window.__events.length > 0", 300s)) << apps_->log_text();
  ASSERT_EQ(eval("return window.__events.filter(e => e.name !== 'pipeline-ready')"), json::array()) << apps_->log_text();

  std::size_t before = 0;
  for (const Spoken& s : cases) {
    SCOPED_TRACE(s.name);
    // The quiet itself is what this case plays: nothing reaches the game's output meanwhile.
    if (s.quiet_before > 0s) std::this_thread::sleep_for(s.quiet_before);
    // paplay returns once the whole file has been played into the game's output; the speech has
    // been heard to its end once the game's lane has closed every utterance it opened meanwhile
    // and their finals' speech spans the played voice (as the engine tells the page). Then its
    // lines are counted, once each is finished and every utterance closed by a final has its own.
    ASSERT_TRUE(play_and_hear(kGameSink, s.wav, 120s)) << history().dump() << "\n" << apps_->log_text();
    const json heard = last_heard();
    ASSERT_TRUE(heard.is_object() && heard.contains("finals")) << heard.dump();
    const std::string lines_now =
        std::string(kDesktopLines) + "(" + std::to_string(before) + ", " + heard["finals"].dump() + ")";
    const std::string read = "return " + lines_now;
    ASSERT_TRUE(until("const r = " + lines_now + "; return r.done && r.lines.length > 0", 60s))
        << eval(read).dump() << "\n" << history().dump() << "\n" << apps_->log_text();
    const json lines = eval(read)["lines"];
    std::printf("[spoken-pauses] %s: %s, its finals' speech %s ms of the voice's %s ms\n", s.name, lines.dump().c_str(),
                heard["covered_ms"].dump().c_str(), heard["voiced_ms"].dump().c_str());
    EXPECT_EQ(lines.size(), s.lines) << lines.dump() << "\n" << heard.dump() << "\n" << apps_->log_text();
    before += lines.size();
  }
  shot("2-history");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
