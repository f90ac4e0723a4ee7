/*
 * Turns the recognised lines of a frame into published text, counters and a report for the current
 * run. start_frame_run sets up the run and the shared stores, use_game picks its preset and chat
 * grammar, and handle_frame_read then filters each read and sends it down the popup path or the
 * line path. The run carries what must survive between frames, such as the seen-line history, the
 * typing hold and the last popup text. State shared beyond the run has its own locks: chat_m for
 * the line store and slow_m for the slow-read detector.
 */
#include "engine/ocr/frame/frame_chat.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "engine/ocr/chat/lang_mismatch.h"

namespace kavrel::auto_ocr {

namespace {

using ocr::ChatLine;
using ocr::OcrLine;
using ocr::fates::LineFate;
using ocr::fates::TrackedLine;
using LineClass = ocr::chat_language::LineClass;

// Adds in 64 bits and stops at the 32-bit maximum, so a counter never wraps back to a small
// number.
void add(std::uint32_t& counter, std::uint64_t n) {
  const std::uint64_t sum = std::uint64_t{counter} + n;
  counter = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

void bump(std::uint32_t& counter) { add(counter, 1); }

// NaN and infinite values count as low whatever the threshold; with a threshold of 0, the only
// finite values that fail are negative ones.
bool low_confidence(float confidence, float threshold) { return !std::isfinite(confidence) || confidence < threshold; }

// Fates are only kept for offered frames.
void settle(std::optional<std::vector<TrackedLine>>& fates, const OcrLine& line, LineFate fate) {
  if (fates) ocr::fates::settle(*fates, line, fate);
}

void settle_all(std::optional<std::vector<TrackedLine>>& fates, const std::vector<OcrLine>& lines, LineFate fate) {
  for (const OcrLine& l : lines) settle(fates, l, fate);
}

// Compares the bits of the coordinates instead of their values, so a copied box matches its source
// even if it holds NaN, while 0.0 and -0.0 differ. Two missing boxes are equal.
bool same_box(const std::optional<ocr::Quad>& a, const std::optional<ocr::Quad>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  for (std::size_t i = 0; i < 4; ++i)
    if (std::bit_cast<std::uint32_t>((*a)[i].x) != std::bit_cast<std::uint32_t>((*b)[i].x) ||
        std::bit_cast<std::uint32_t>((*a)[i].y) != std::bit_cast<std::uint32_t>((*b)[i].y))
      return false;
  return true;
}

// Recognises a piece as a tracked line by confidence and box alone, without the text. This works
// only while both are carried along unchanged.
bool same_line(const TrackedLine& t, const OcrLine& l) {
  return std::bit_cast<std::uint32_t>(t.confidence) == std::bit_cast<std::uint32_t>(l.confidence) &&
         same_box(t.quad, l.bbox);
}

float total_ms_as_float(std::uint64_t total_ms) {
  // Whole seconds and the remainder are converted apart: 1234 ms becomes 1 + 0.234 seconds, then
  // 1234.0 as a float.
  const double seconds = static_cast<double>(total_ms / 1000) + static_cast<double>((total_ms % 1000) * 1'000'000) / 1e9;
  return static_cast<float>(seconds * 1000.0);
}

// The first sample becomes the average; later ones move it by 30 percent of the difference, so 100
// followed by 200 gives 130.
void smooth(std::optional<float>& average, float x) {
  average = average ? *average + (x - *average) * 0.3F : x;
}

// Pixels are fetched only on request, and only if the line has a box and the read offers a pixel
// source; otherwise the line is kept without them.
void keep_line(FrameReading& observation, const FrameRead& read, const std::optional<ocr::Quad>& box,
               bool with_pixels) {
  KeptLine kept{box, std::nullopt};
  if (with_pixels && box && read.pixels_of) kept.pixels = read.pixels_of(*box);
  observation.kept_lines.push_back(std::move(kept));
}

// Splits the delta at line breaks into a set with normalised spacing, so callers must apply
// collapse_spaces to a text before looking it up. An empty delta gives a set holding one empty
// string, not an empty set.
std::set<std::string> delta_lines(std::string_view delta) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start <= delta.size()) {
    const std::size_t end = std::min(delta.find('\n', start), delta.size());
    out.insert(collapse_spaces(delta.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Has to follow each change to a line's pieces, because its text and confidence are derived from
// them.
void refresh(ChatLine& line) { ocr::chat_language::refresh_text(line.pieces, line.text, line.confidence); }

// Raises the status version and marks the session "watching" when it is still this run's.
void status_update(FrameRun& run) {
  // The session check and the change happen in one with_status call, and the update is emitted
  // only after that has returned true.
  const bool ours = run.shared->state->with_status([&](Status& s) {
    if (!s.running || s.session_id != run.session_key) return false;
    s.version += 1;
    s.phase = "watching";
    return true;
  });
  if (ours) run.shared->state->emit_update();
}

void report(FrameRun& run, FrameReading& observation, const OcrReadRecord& record,
            std::shared_ptr<const OfferedFrame> offered, std::optional<std::vector<TrackedLine>> fates,
            bool had_lines) {
  // Bit 0 stands for an offered frame and bit 8 for an offered clip capture, so both together give
  // 0x101.
  const std::uint16_t flags =
      static_cast<std::uint16_t>((record.frame_offered ? 1U : 0U) | (record.clip_capture_offered ? 0x100U : 0U));
  run.publisher->attach_frame_extras(run, observation, flags, std::move(fates), std::move(offered), had_lines,
                                     record.value);
}

}  // namespace

// Drops leading and trailing ASCII white space and turns each inner run into one space: "  a \t b
// " becomes "a b". Other Unicode spaces count as part of a word.
std::string collapse_spaces(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

json::Value slow_read_notification(std::uint64_t timestamp_ms) {
  return system_notice::payload({
      .id = "ocr-slow-read",
      .timestamp = timestamp_ms,
      .type = system_notice::Type::Info,
      .message = "ocr_slow_read",
      .detail = "ocr_slow_read_overlay_detail",
      .dismiss_after_ms = 12000,
  });
}

FrameRun start_frame_run(std::shared_ptr<FrameShared> shared, FramePublisher* publisher, std::string session_key,
                         runtime::CancellationToken token, ops::AutoOcrConfig config, double area_share) {
  std::string run_key = shared->state ? shared->state->run_id() : std::string();
  // Without a run id from the state, the session key identifies the run in the line store.
  if (run_key.empty()) run_key = session_key;
  {
    std::lock_guard lock(shared->chat_m);
    shared->line_store.enter_run(run_key);
  }
  {
    std::lock_guard lock(shared->slow_m);
    // The key is stored beside the new detector so that handle_frame_read can tell whether the
    // detector still belongs to its session. It is copied here because session_key is moved into
    // the run below.
    shared->slow_key = session_key;
    shared->slow_read.emplace(area_share);
  }
  FrameRun run{.shared = shared,
               .publisher = publisher,
               .session_key = std::move(session_key),
               .run_key = std::move(run_key),
               .token = std::move(token),
               .config = std::move(config),
               .chat_profile = std::nullopt,
               .preset = nullptr,
               .grammar_override = nullptr,
               .history = {},
               .typing_hold = {},
               .last_popup_text = std::nullopt,
               .popup_token = std::nullopt,
               .deferred = 0,
               .gate = ocr::FrameGate(shared->now()),
               .frame_read = false,
               .pending_frame = std::nullopt,
               .sample_ms = std::nullopt,
               .read_ms = std::nullopt,
               .unchanged_frames = 0};
  return run;
}

void use_game(FrameRun& run, std::string_view game, runtime::Runtime* rt,
              std::shared_ptr<resources::ResourceManager> resources) {
  FrameShared& shared = *run.shared;
  // An unset profile differs from any game, so the first call loads the preset even for an empty
  // name.
  if (run.chat_profile != game) {
    run.preset = shared.presets ? shared.presets->load(game) : nullptr;
    // Set on each change of game, so a grammar from the previous game's preset can't linger when
    // the new one brings none.
    run.grammar_override =
        run.config.mode == ops::AutoOcrMode::Chat && run.preset ? run.preset->grammar : ocr::SharedChatGrammar{};
    run.chat_profile = std::string(game);
  }
  // Outside the block above, so profiles are refreshed on repeated calls for the same game as
  // well.
  if (run.config.mode == ops::AutoOcrMode::Chat && !run.grammar_override && shared.profiles)
    shared.profiles->refresh(rt, std::move(resources), game);
}

// Joins the lines into one message without a sender. Returns true when there is nothing to
// publish; a false from the publisher is passed up and makes handle_frame_read stop the run.
bool handle_frame_text(FrameRun& run, FrameReading& observation, const std::vector<OcrLine>& lines,
                       std::string_view engine, std::string_view model_version, std::uint64_t elapsed_ms) {
  if (lines.empty()) return true;
  ChatLine line;
  line.pieces = lines;
  refresh(line);
  return run.publisher->publish_frame_result(run, observation, line, std::nullopt, line.text, engine, model_version,
                                             elapsed_ms);
}

bool publish_released_lines(FrameRun& run, FrameReading& observation, const std::vector<ocr::ReleasedLine>& lines) {
  if (lines.empty()) return true;
  std::vector<OcrLine> out;
  out.reserve(lines.size());
  for (const auto& l : lines) out.push_back(OcrLine{l.text, l.box, l.confidence});
  // The whole batch is published under the engine, model and time of its first line, even if the
  // others were held from different reads.
  return handle_frame_text(run, observation, out, lines.front().engine, lines.front().model_version,
                           lines.front().elapsed_ms);
}

// Handles one read from start to end. A result with stop set means the run must not go on, either
// because it was cancelled, its session was replaced, or the publisher refused a message; a
// default result asks for the next frame.
FrameStep handle_frame_read(FrameRun& run, FrameReading& observation, OcrReadRecord record, FrameRead read) {
  FrameShared& shared = *run.shared;
  const ops::AutoOcrConfig& config = run.config;

  // 1. The offered frame goes on only when no frame waits for its sample.
  std::shared_ptr<const OfferedFrame> offered;
  // If another frame is still pending, offered stays null, yet record.frame_offered continues to
  // control the fates and the flags.
  if (record.frame_offered && !run.pending_frame) offered = std::move(record.offered);
  record.offered.reset();

  // 2. A cancelled run ends here.
  if (run.token.is_cancelled()) return {.stop = true};

  // 3. Timings and the slow-read watch.
  const std::uint64_t total_ms = record.capture_ms > std::numeric_limits<std::uint64_t>::max() - read.elapsed_ms
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : record.capture_ms + read.elapsed_ms;
  bool update_timings = true;
  if (read.warm_up) {
    // A warm-up read enters the averages only if it took at most a fifth of the interval: at 1000
    // ms, 200 counts and 201 doesn't. The product needs 128 bits because total_ms may sit at the
    // 64-bit maximum.
    update_timings = static_cast<unsigned __int128>(total_ms) * 5 <= config.interval_ms;
  } else {
    std::optional<ocr::SlowReadNotice> notice;
    {
      // The lock covers the observation only; logging and the notification come after its release.
      std::lock_guard lock(shared.slow_m);
      if (shared.slow_read && shared.slow_key == run.session_key) notice = shared.slow_read->observe(read.elapsed_ms);
    }
    if (notice) {
      KLOG_INFO("[Auto OCR] slow reading; suggesting a smaller area (area_share={:.2f}, median_ms={})",
                notice->area_share, notice->median_ms);
      host::emit_shared(shared.state->sink(), events::kSystemNotification,
                        slow_read_notification(system_notice::now_ms()));
    }
  }
  if (update_timings) {
    const float x = total_ms_as_float(total_ms);
    smooth(run.sample_ms, x);
    smooth(run.read_ms, x);
  }

  // 4. Regions left for later: the next frame is read even if it looks unchanged.
  run.deferred = read.deferred;
  if (read.deferred != 0) {
    run.gate.baseline.reset();
    run.gate.changing_since.reset();
  }
  run.frame_read = true;

  // 5. The recognition group.
  observation.engine = std::string(read.engine);
  observation.model_version = std::string(read.model_version);
  observation.capture_ms = record.capture_ms;
  observation.ocr_ms = read.elapsed_ms;
  observation.confidences.clear();
  // Records the confidences before any filter, so they include lines that are dropped further
  // down.
  for (const OcrLine& l : read.lines) observation.confidences.push_back(l.confidence);
  // Must be taken here, since the screen filter below can empty read.lines.
  const bool had_lines = !read.lines.empty();

  // 6. Line fates, for offered frames.
  std::optional<std::vector<TrackedLine>> fates;
  // Tracking starts before the filter moves lines away, so dropped lines can still be given a
  // fate.
  if (record.frame_offered) fates = ocr::fates::track_lines(read.lines);

  // 7. Screen text: lines not worth translating are dropped.
  const std::string target = config.translate_native_text ? std::string() : config.target_language;
  if (config.mode == ops::AutoOcrMode::Screen) {
    // Results of the "windows" engine aren't held to the configured minimum; a threshold of 0
    // leaves only non-finite and negative values to reject.
    const float threshold = read.engine == "windows" ? 0.0F : config.min_confidence;
    std::uint32_t low = 0, mixed = 0, target_lang = 0, outside = 0;
    std::vector<OcrLine> kept;
    for (OcrLine& l : read.lines) {
      // Confidence is checked before language, so a line failing both is counted once, as low
      // confidence.
      if (low_confidence(l.confidence, threshold)) {
        bump(low);
        settle(fates, l, LineFate::LowConfidence);
        continue;
      }
      switch (ocr::chat_language::classify_line(l.text, config.candidate_languages, target)) {
        // A kept line gets no fate yet; the later steps may still mark it as a duplicate.
        case LineClass::Keep: kept.push_back(std::move(l)); break;
        case LineClass::NativeMixed:
          bump(mixed);
          settle(fates, l, LineFate::NativeMixed);
          break;
        case LineClass::TargetLanguage:
          bump(target_lang);
          settle(fates, l, LineFate::TargetLanguage);
          break;
        case LineClass::OutsideCandidates:
          bump(outside);
          settle(fates, l, LineFate::OutsideCandidates);
          break;
      }
    }
    read.lines = std::move(kept);
    // The popup path compares and publishes read.text, which must no longer contain the dropped
    // lines.
    ocr::chat_language::refresh_text(read.lines, read.text, read.avg_confidence);
    add(observation.low_confidence, low);
    add(observation.native_mixed, mixed);
    add(observation.target_language, target_lang);
    add(observation.outside_candidates, outside);
  }

  // 8. Popup output.
  if (config.output == ops::AutoOcrOutput::Popup) {
    read.language = ocr::chat_language::guess_lines_language(read.lines, config.candidate_languages);
    std::string normalised = collapse_spaces(read.text);
    // Comparing with normalised spacing means that a mere change of line breaks isn't new text. A
    // repeat leaves the published result and any running translation alone.
    if (run.last_popup_text && *run.last_popup_text == normalised) {
      bump(run.unchanged_frames);
      status_update(run);
      if (fates)
        for (TrackedLine& t : *fates)
          if (!t.fate) t.fate = LineFate::Duplicate;
      // The fates are complete by now: lines the filter dropped keep their reason and the others
      // were marked as duplicates above.
      report(run, observation, record, std::move(offered), std::move(fates), had_lines);
      return {};
    }
    report(run, observation, record, std::move(offered), std::move(fates), had_lines);
    run.last_popup_text = std::move(normalised);
    run.unchanged_frames = 0;
    for (const OcrLine& l : read.lines) keep_line(observation, read, l.bbox, true);
    bump(observation.messages);
    if (config.translate && !read.text.empty()) bump(observation.translation_requests);
    // The text has changed, so a translation of the previous popup is cancelled before the new
    // result is published.
    if (run.popup_token) {
      run.popup_token->cancel();
      run.popup_token.reset();
    }
    PipelineResult result = run.publisher->popup_result(read, config.target_language, read.elapsed_ms);
    // Only the JSON form is moved into the status; the result itself is still needed for the
    // translation below.
    json::Value written = result.to_json();
    const bool ours = shared.state->with_status([&](Status& s) {
      if (!s.running || s.session_id != run.session_key) return false;
      s.version += 1;
      s.phase = "watching";
      s.result_version += 1;
      s.result = std::move(written);
      return true;
    });
    // Another session has taken over the status, so neither an update nor a translation is started
    // for this result.
    if (!ours) return {.stop = true};
    shared.state->emit_update();
    if (config.translate && !result.ocr_text.empty()) {
      runtime::CancellationToken child = run.token.child();
      // The run keeps its own handle on the child token, so the next changed popup text cancels
      // this translation and not the run.
      run.popup_token = child;
      run.publisher->start_popup_translation(run, std::move(result), std::move(child));
    }
    return {};
  }

  // Line path. 1. Chat lines.
  const bool chat_mode = config.mode == ops::AutoOcrMode::Chat;
  // Stays 0 outside chat mode, where the screen filter has already counted its low-confidence
  // lines.
  std::uint64_t low_count = 0;
  std::vector<ChatLine> chat_lines;
  if (chat_mode) {
    for (const OcrLine& l : read.lines)
      if (low_confidence(l.confidence, config.min_confidence)) ++low_count;
    // The preset's grammar comes first, then the one from the game's profile, and the generic one
    // if there are no profiles.
    ocr::SharedChatGrammar grammar = run.grammar_override;
    if (!grammar) grammar = shared.profiles ? shared.profiles->grammar_for(run.chat_profile) : ocr::chat_grammar::generic();
    chat_lines = ocr::chat_line::assemble(read.lines, *grammar, read.ink_of, config.min_confidence, read.image_width);
  } else {
    chat_lines = ocr::chat_line::assemble_plain(read.lines);
  }

  // 2. Lines that became part of no chat line.
  std::uint64_t pieces_total = 0;
  for (const ChatLine& c : chat_lines) pieces_total += c.pieces.size();
  if (fates && chat_mode) {
    // Each piece claims at most one tracked line, so two lines with the same box and confidence
    // need two pieces to count as matched.
    std::vector<bool> matched(fates->size(), false);
    for (const ChatLine& c : chat_lines)
      for (const OcrLine& p : c.pieces)
        for (std::size_t i = 0; i < fates->size(); ++i)
          if (!matched[i] && same_line((*fates)[i], p)) {
            matched[i] = true;
            break;
          }
    for (std::size_t i = 0; i < fates->size(); ++i) {
      TrackedLine& t = (*fates)[i];
      // Matched lines stay open for the steps below, and a fate already set isn't overwritten.
      if (matched[i] || t.fate) continue;
      t.fate = low_confidence(t.confidence, config.min_confidence) ? LineFate::LowConfidence : LineFate::ChatLayout;
    }
  }

  // 3. Counters.
  add(observation.low_confidence, low_count);
  const std::uint64_t line_count = read.lines.size();
  const std::uint64_t confident = line_count > low_count ? line_count - low_count : 0;
  // With 10 lines, 2 of them low, and 7 pieces in chat lines, 8 are confident and 1 was lost to
  // the layout. Both subtractions are guarded because the unsigned counts would wrap if more
  // pieces were assembled than lines counted as confident.
  add(observation.chat_layout, confident > pieces_total ? confident - pieces_total : 0);

  // 4. Stable sender spellings.
  {
    std::lock_guard lock(shared.chat_m);
    // The store follows the run: a line an earlier run showed is news in this one.
    shared.line_store.enter_run(run.run_key);
    for (ChatLine& c : chat_lines)
      if (c.sender) c.sender = shared.line_store.normalize_sender(*c.sender);
  }

  // 5. Lines seen in the last frames.
  std::vector<bool> seen(chat_lines.size(), false);
  // In the other modes nothing is marked as seen, because the typing hold needs the repeated lines
  // as well.
  if (chat_mode) seen = run.history.mark_seen(chat_lines);

  // 6. Each chat line.
  bool published = false;
  std::vector<ocr::TypingPiece> typing;
  for (std::size_t n = 0; n < chat_lines.size(); ++n) {
    ChatLine& line = chat_lines[n];
    // A line seen recently is counted by its pieces and never reaches the line store.
    if (seen[n]) {
      add(observation.duplicate, line.pieces.size());
      settle_all(fates, line.pieces, LineFate::Duplicate);
      continue;
    }
    if (chat_mode) {
      // The language is judged on the assembled chat line here, whereas screen mode judged the
      // recognised lines one by one.
      const LineClass cls = ocr::chat_language::classify_line(line.text, config.candidate_languages, target);
      if (cls != LineClass::Keep) {
        switch (cls) {
          case LineClass::NativeMixed:
            add(observation.native_mixed, line.pieces.size());
            settle_all(fates, line.pieces, LineFate::NativeMixed);
            break;
          case LineClass::TargetLanguage:
            add(observation.target_language, line.pieces.size());
            settle_all(fates, line.pieces, LineFate::TargetLanguage);
            break;
          // Keep was excluded above, so what remains is a line outside the candidate languages.
          default:
            add(observation.outside_candidates, line.pieces.size());
            settle_all(fates, line.pieces, LineFate::OutsideCandidates);
            break;
        }
        // Nothing of the line is left to track or publish.
        continue;
      }
    }
    std::string delta;
    {
      // Held for the store lookup only; publishing below runs without the lock.
      std::lock_guard lock(shared.chat_m);
      delta = line.sender ? shared.line_store.delta_with_sender(line.text, *line.sender)
                          : shared.line_store.delta_without_sender(line.text, std::nullopt);
    }
    if (chat_mode) {
      // Has to come before delta_lines, which would turn the empty delta into a set with one empty
      // entry.
      if (delta.empty()) {
        add(observation.duplicate, line.pieces.size());
        settle_all(fates, line.pieces, LineFate::Duplicate);
        continue;
      }
      const std::set<std::string> fresh = delta_lines(delta);
      std::vector<OcrLine> pieces;
      for (OcrLine& p : line.pieces) {
        // With pieces "a" and "b  c" and a delta of "b c", only the second goes on; spacing is
        // normalised on both sides.
        if (fresh.contains(collapse_spaces(p.text))) {
          keep_line(observation, read, p.bbox, true);
          pieces.push_back(std::move(p));
        } else {
          bump(observation.duplicate);
          settle(fates, p, LineFate::Duplicate);
        }
      }
      line.pieces = std::move(pieces);
      // The dropped pieces must leave the line's text and confidence too, before the line is
      // published.
      refresh(line);
      // A refusal ends the run at once, without the status update and report at the end.
      if (!run.publisher->publish_frame_result(run, observation, line, line.sender, delta, read.engine,
                                               read.model_version, read.elapsed_ms))
        return {.stop = true};
      published = true;
    } else {
      // An empty delta is no shortcut here: pieces already shown go to the hold with is_new unset,
      // since it needs the complete frame to see which held lines grew.
      const std::set<std::string> fresh = delta_lines(delta);
      for (const OcrLine& p : line.pieces)
        typing.push_back(ocr::TypingPiece{.text = p.text,
                                          .box = p.bbox,
                                          .confidence = p.confidence,
                                          .engine = std::string(read.engine),
                                          .model_version = std::string(read.model_version),
                                          .elapsed_ms = read.elapsed_ms,
                                          .chars = ocr::chat_grammar::alnum_key(p.text),
                                          .is_new = fresh.contains(collapse_spaces(p.text))});
    }
  }

  if (!chat_mode) {
    // 7. The typing hold.
    ocr::TypingStep step = run.typing_hold.step(std::move(typing), shared.now());
    add(observation.duplicate, step.old.size());
    for (const ocr::TypingPiece& p : step.old) settle(fates, OcrLine{p.text, p.box, p.confidence}, LineFate::Duplicate);
    // A released line has no continuation in this frame, so its box belongs to an earlier one and
    // no pixels are taken from the current read.
    for (const ocr::ReleasedLine& l : step.released) keep_line(observation, read, l.box, false);
    std::vector<OcrLine> show;
    for (const ocr::ReleasedLine& l : step.show) {
      keep_line(observation, read, l.box, true);
      show.push_back(OcrLine{l.text, l.box, l.confidence});
    }
    // Released lines go out before the new ones because they were read first. They keep the engine
    // and timing of their own read, while the new lines use the current one.
    if (!publish_released_lines(run, observation, step.released)) return {.stop = true};
    if (!handle_frame_text(run, observation, show, read.engine, read.model_version, read.elapsed_ms))
      return {.stop = true};
    // A line still being held counts as a change, although nothing was published for it.
    if (!step.released.empty() || !step.show.empty() || !run.typing_hold.held.empty()) {
      run.unchanged_frames = 0;
    } else {
      bump(run.unchanged_frames);
    }
  } else if (published) {
    // 8.
    run.unchanged_frames = 0;
  } else {
    // Reached when no chat line was published, even if lines were present but were all duplicates
    // or filtered out.
    bump(run.unchanged_frames);
  }

  // 9, 10.
  status_update(run);
  // Comes last because it moves the fates and the offered frame away, after the steps above have
  // settled them.
  report(run, observation, record, std::move(offered), std::move(fates), had_lines);
  return {};
}

}  // namespace kavrel::auto_ocr
