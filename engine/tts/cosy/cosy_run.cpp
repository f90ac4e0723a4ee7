/*
 * Works through a queue of text pieces, turning each into speech tokens and then into audio.
 * speak_text loads the voice first, because the voice's token count sets the budget by which draws
 * are judged. Pieces cut in two return to the front of the queue, so the spoken order holds. The
 * language model and the acoustic stage are handed the same random generator. Cancellation is
 * checked between steps and gives a normal report, while an error ends the run without one.
 */
#include "engine/tts/cosy/cosy_run.h"

#include <chrono>
#include <deque>
#include <utility>

#include "core/log/log.h"
#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/cosy/text_prepare.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::tts::cosy {

void lm::ignore_token(std::uint32_t /*token*/) {}

namespace {

using RunClock = std::chrono::steady_clock;

double run_ms_since(RunClock::time_point start) {
  return std::chrono::duration<double, std::milli>(RunClock::now() - start).count();
}

// The sums of the timing report.
struct RunSums {
  // Token counts and the prefill, decode and sample times cover kept draws only, so after a redraw
  // or a halving they can add up to less than lm_total.
  std::size_t text_tokens = 0;
  std::size_t speech_tokens = 0;
  double lm_total = 0;  // every draw made, halved and redrawn ones included
  double prefill = 0;
  double decode = 0;
  double sample = 0;
  double lm_paced = 0;
  double front = 0;
  double flow = 0;
  double vocoder = 0;
  double acoustic_paced = 0;
};

// One draw of a piece with the prompt of the piece set just before it.
std::expected<LmOutput, LmError> draw(VoiceLm& lm, std::string_view piece, const std::optional<VoicePrompt>& prompt,
                                      ChaChaRng& rng) {
  // An empty prompt is set as well, because the model keeps the prompt of the piece before until
  // it is replaced.
  if (auto set = lm.set_prompt(prompt); !set) return std::unexpected(std::move(set.error()));
  return lm.generate(piece, rng, lm::ignore_token);
}

// The draw kept for a piece: the first, or a better one of at most two redraws.
LmOutput keep_best_draw(VoiceLm& lm, std::string_view piece, const std::optional<VoicePrompt>& prompt,
                        ChaChaRng& rng, LmOutput held, std::size_t budget, CosyRunCounters& counters,
                        RunSums& sums) {
  for (int redraw = 0; redraw < run::kMaxRedraws; ++redraw) {
    // The held draw is judged anew on each pass, so a good redraw ends the loop here. With 40 text
    // tokens and a budget of 250, 900 speech tokens are bad (the limit is 20 * 40 = 800), but 300
    // are not: 250 is below 8 * 40 = 320, so the budget had no room for that text.
    if (!run::bad_draw(held.token_count, held.text_tokens, budget) || cancel::is_cancelled()) break;
    auto again = draw(lm, piece, prompt, rng);
    if (!again) {
      KLOG_WARN("[TTS] cosy: LM redraw failed, keeping the first draw: {}", again.error().text());
      break;
    }
    ++counters.redraws;
    if (again->prompted) ++counters.anchored;
    sums.lm_total += again->total_ms;
    const bool good = !run::bad_draw(again->token_count, again->text_tokens, budget);
    // A redraw that is still bad replaces the held draw only when it is shorter: 850 tokens
    // replace 900, 950 do not.
    if (good || again->token_count < held.token_count) held = std::move(*again);
  }
  return held;
}

}  // namespace

std::expected<CosyRunReport, CosyError> speak_text(CosyRunParts& engine, std::string_view text,
                                                   std::string_view language, const VoiceSampling& sampling,
                                                   const std::optional<std::filesystem::path>& voice,
                                                   const AudioDelivery& deliver) {
  CosyRunReport report;
  report.speaker = voice ? *voice : engine.preset_recording(run::kDefaultPreset);
  auto conditioning = engine.load_voice(report.speaker);
  if (!conditioning) return std::unexpected(std::move(conditioning.error()));

  ChaChaRng& rng = engine.rng();
  // This reseeds the engine's own generator through the reference. Redraws use it too, so an extra
  // draw can change what later pieces get.
  rng = sampler::seed_rng(sampling);

  auto [builtin, chinese] = text::builtin_prompt(language);
  std::string spoken = chinese ? zh_script::convert_han(std::string(text), zh_script::process_converters().to_simplified)
                               : std::string(text);
  const std::optional<VoicePrompt> builtin_voice_prompt =
      builtin ? std::optional{builtin->to_voice_prompt()} : std::nullopt;

  // The clock starts after the voice is loaded, so the reported synthesis time leaves that out but
  // includes a reload of the language model.
  const RunClock::time_point start = RunClock::now();
  auto route = engine.ensure_lm();
  if (!route) return std::unexpected(std::move(route.error()));
  VoiceLm& lm = **route;

  const text::LengthMeasure token_counter = [&lm](std::string_view piece) { return lm.text_token_count(piece); };
  std::vector<std::string> prepared = text::prepare_sentences(spoken, token_counter);
  std::deque<std::string> pieces(std::make_move_iterator(prepared.begin()), std::make_move_iterator(prepared.end()));
  // A recording of 134 tokens leaves 384 - 134 = 250; one of 384 or more leaves 0, and then every
  // draw that is not empty counts as over the budget.
  const std::size_t budget = run::budget(conditioning->prompt_tokens.size());

  CosyRunCounters& counters = report.counters;
  RunSums sums;
  while (!pieces.empty()) {
    if (cancel::is_cancelled()) {
      report.cancelled = true;
      break;
    }
    std::string piece = std::move(pieces.front());
    pieces.pop_front();

    const std::size_t text_tokens = lm.text_token_count(piece);
    std::optional<VoicePrompt> prompt;
    // Both ends of the range are inclusive. A piece outside it is drawn without a prompt, even
    // when its neighbours have one.
    if (builtin && text_tokens >= builtin->min_text_tokens && text_tokens <= builtin->max_text_tokens) {
      prompt = builtin_voice_prompt;
    }
    auto first = draw(lm, piece, prompt, rng);
    if (!first) return std::unexpected(CosyError{std::move(first.error())});
    if (first->prompted) ++counters.anchored;
    const std::size_t n = first->token_count;
    const std::size_t t = first->text_tokens;

    // Only a long draw that did not run away is halved; a runaway one goes on to the redraws. With
    // a budget of 250 and 40 text tokens, 300 speech tokens are halved and 900 are redrawn. If the
    // text cannot be cut or the halvings are used up, the draw goes on to the same check.
    if (n > budget && n < run::kRunawayRatio * t && counters.split < run::kMaxHalvings) {
      if (auto halves = text::split_in_two(piece)) {
        KLOG_INFO("[TTS] cosy: {} speech tokens over the budget; speaking it in two halves", n);
        ++counters.split;
        sums.lm_total += first->total_ms;
        // The second half is pushed first so that the first half is next in line. Each half is a
        // full piece again and may itself be halved.
        pieces.push_front(std::move(halves->second));
        pieces.push_front(std::move(halves->first));
        continue;
      }
    }
    sums.lm_total += first->total_ms;
    LmOutput held = keep_best_draw(lm, piece, prompt, rng, std::move(*first), budget, counters, sums);

    sums.text_tokens += held.text_tokens;
    sums.speech_tokens += held.token_count;
    sums.prefill += held.prefill_ms;
    sums.decode += held.decode_ms;
    sums.sample += held.sample_ms;
    sums.lm_paced += held.paced_ms;
    // A draw cut short by cancellation is not spoken.
    if (cancel::is_cancelled()) {
      report.cancelled = true;
      break;
    }
    // An empty draw has nothing to render. It must leave before the next test, which 0 tokens for
    // 0 text tokens would pass as a runaway.
    if (held.token_count == 0) continue;
    if (held.token_count >= run::kRunawayRatio * held.text_tokens) ++counters.capped;

    std::vector<std::int32_t> tokens(held.tokens.begin(), held.tokens.end());
    auto audio = acoustic::run(engine.acoustic_sessions(), tokens, *conditioning, rng);
    if (!audio) {
      // The acoustic stage can fail because it was cancelled, so the flag is checked before the
      // error is passed on. Audio from earlier pieces stays in the report.
      if (cancel::is_cancelled()) {
        report.cancelled = true;
        break;
      }
      return std::unexpected(CosyError{std::move(audio.error())});
    }
    sums.front += audio->front_ms;
    sums.flow += audio->flow_ms;
    sums.vocoder += audio->vocoder_ms;
    sums.acoustic_paced += audio->paced_ms;
    ++counters.pieces;
    report.sample_count += audio->samples.size();
    if (deliver) {
      deliver(audio->samples);
    } else {
      report.samples.insert(report.samples.end(), audio->samples.begin(), audio->samples.end());
    }
  }

  // The count grows with and without a delivery, so the length is right even when report.samples
  // is empty: 36000 samples are 1.5 s.
  const double seconds = static_cast<double>(report.sample_count) / run::kOutputRate;
  const double elapsed = run_ms_since(start);
  KLOG_INFO(
      "[TTS] cosy: {:.2f}s audio in {:.0f} ms (lm {:.0f} ms / {} tok = prefill {:.0f} + decode {:.0f} + sample "
      "{:.0f}, front {:.0f} ms, ode {:.0f} ms, hift {:.0f} ms, lm redraws {}, capped {}, split {}, anchored {})",
      seconds, elapsed, sums.lm_total, sums.speech_tokens, sums.prefill, sums.decode, sums.sample, sums.front,
      sums.flow, sums.vocoder, counters.redraws, counters.capped, counters.split, counters.anchored);

  // The casts drop fractions, and flow_ms joins two stages before its cast: 12.6 + 80.7 ms gives
  // 93.
  report.stats = SynthStats{.audio_ms = static_cast<std::uint64_t>(seconds * 1000.0),
                            .synthesis_ms = static_cast<std::uint64_t>(elapsed),
                            .lm_ms = static_cast<std::uint64_t>(sums.lm_total),
                            .flow_ms = static_cast<std::uint64_t>(sums.front + sums.flow),
                            .vocoder_ms = static_cast<std::uint64_t>(sums.vocoder)};
  return report;
}

}  // namespace kavrel::tts::cosy
