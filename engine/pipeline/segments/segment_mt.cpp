/*
 * Keeps finished translations by stream and segment index and decides which segments may still
 * receive one. A translation made for the live tail is either offered for reuse, when the tail
 * became one committed segment unchanged, or spread over the segments the tail was cut into. Both
 * paths read the store and leave writing to store_translation. The other functions turn gaming
 * state and NPC verdicts into a domain string and a JSON record, and join translations for
 * display.
 */
#include "engine/pipeline/segments/segment_mt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/text/white_space.h"
#include "engine/asr/stream/text_break.h"
#include "engine/pipeline/segments/punctuation.h"
#include "engine/pipeline/segments/text_chars.h"

namespace kavrel::pipeline {

namespace segment_mt {

namespace {

// A float score as the number its shortest decimal form names, so 0.1F is
// written 0.1 rather than the double nearest to the float.
json::Value mt_score_number(float score) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, score);
  // The plain widening is the fallback: from_chars leaves `value` untouched if it cannot parse.
  double value = static_cast<double>(score);
  std::from_chars(buf, r.ptr, value);
  return json::Value(value);
}

json::Value mt_finite_score(std::optional<float> score) {
  // JSON has no NaN or infinity, so those become null just as a missing score does.
  if (!score || !std::isfinite(*score)) return json::Value(nullptr);
  return mt_score_number(*score);
}

}  // namespace

void store_translation(TranslationStore& store, std::uint32_t stream, std::uint32_t index, std::string text) {
  // Creates the stream's entry on first use and replaces an earlier translation of the same index.
  store.streams[stream][index] = std::move(text);
}

std::optional<std::string> stored_translation(const TranslationStore& store, std::uint32_t stream,
                                              std::uint32_t index) {
  const auto s = store.streams.find(stream);
  if (s == store.streams.end()) return std::nullopt;
  const auto t = s->second.find(index);
  if (t == s->second.end()) return std::nullopt;
  return t->second;
}

bool has_translation(const TranslationStore& store, std::uint32_t stream, std::uint32_t index) {
  const auto s = store.streams.find(stream);
  // Tests for the entry, not its content: a stored empty string also counts and makes the segment
  // ineligible.
  return s != store.streams.end() && s->second.contains(index);
}

void forget_from(TranslationStore& store, std::uint32_t stream, std::uint32_t index) {
  const auto s = store.streams.find(stream);
  if (s == store.streams.end()) return;
  // Relies on the inner map being ordered by index: with 0, 1, 2 and 3 stored, forgetting from 2
  // leaves 0 and 1.
  s->second.erase(s->second.lower_bound(index), s->second.end());
}

void forget_stream(TranslationStore& store, std::uint32_t stream) { store.streams.erase(stream); }

bool is_eligible(const Segment& segment, const TranslationStore& store, std::uint32_t stream) {
  return segment.committed && !segment.text.empty() && segment.translation.empty() &&
         !has_translation(store, stream, segment.index);
}

std::optional<std::pair<std::uint32_t, std::string>> reusable_translation(const std::vector<Segment>& segments,
                                                                          const LiveTailTranslation* live,
                                                                          const TranslationStore& store,
                                                                          std::uint32_t stream) {
  if (live == nullptr || live->translation.empty()) return std::nullopt;
  if (has_translation(store, stream, live->index)) return std::nullopt;
  for (const Segment& s : segments) {
    // The translation covers exactly the source text, so a segment that gained or lost even one
    // mark does not qualify.
    if (s.committed && s.index == live->index && s.text == live->source) {
      return std::pair{s.index, live->translation};
    }
  }
  return std::nullopt;
}

bool spread_translation(std::vector<Segment>& segments, const LiveTailTranslation* live,
                        const TranslationStore& store, std::uint32_t stream) {
  if (live == nullptr || live->translation.empty() || live->source.empty()) return false;
  const std::string_view whole = live->translation;
  std::string_view rest = segment_text::trim_start(live->source);

  std::size_t start = 0;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    // Prefers the segment at the tail's old index as the starting point, so that an earlier
    // segment with the same words is not taken for it. Without such a segment the search starts at
    // 0.
    if (s.index == live->index && is_eligible(s, store, stream) &&
        (rest.starts_with(s.text) || std::string_view(s.text).starts_with(rest))) {
      start = i;
      break;
    }
  }

  std::vector<std::size_t> run;
  for (std::size_t i = start; i < segments.size() && !rest.empty(); ++i) {
    const Segment& s = segments[i];
    const bool eligible = is_eligible(s, store, stream);
    // The segments must spell the source out in order, and each match consumes its part of `rest`.
    // Segments before the first match are passed over; after it, the first one that does not fit
    // ends the run.
    if (eligible && rest.starts_with(s.text)) {
      run.push_back(i);
      rest = segment_text::trim_start(rest.substr(s.text.size()));
    } else if (eligible && std::string_view(s.text).starts_with(rest)) {
      run.push_back(i);
      break;
    } else if (!run.empty()) {
      break;
    }
  }

  if (run.empty()) {
    // No segment text lines up with the source; the segment at the tail's index then takes the
    // whole translation uncut.
    for (Segment& s : segments) {
      if (s.index == live->index && is_eligible(s, store, stream)) {
        s.translation = live->translation;
        return true;
      }
    }
    return false;
  }

  // Cut the translation in proportion to the segments' lengths, moving each
  // cut back to just after a space and over punctuation that follows it.
  const std::vector<segment_text::Char> chars = segment_text::decode(whole);
  const std::size_t u = chars.size();
  std::size_t total = 0;
  for (std::size_t i : run) total += segment_text::char_count(segments[i].text);
  std::size_t cumulative = 0;
  std::size_t piece_start = 0;
  bool changed = false;
  for (std::size_t j = 0; j < run.size(); ++j) {
    Segment& s = segments[run[j]];
    std::size_t piece_end = whole.size();
    if (j + 1 < run.size()) {
      cumulative += segment_text::char_count(s.text);
      // Rounds u * cumulative / total to the nearest whole number in integer arithmetic. For
      // "Guten Tag wie geht es" (21 characters) and segments of 12 and 9 characters it gives 12,
      // inside "wie"; the step back to the space then cuts at 10, leaving "Guten Tag" and "wie
      // geht es". `total` is not zero because eligible segments have text.
      const std::size_t k = std::min(u, (2 * u * cumulative + total) / (2 * total));
      // If no white space is found further back, this position stands, so a translation written
      // without spaces is still cut.
      std::size_t p = k < u ? chars[k].start : whole.size();
      if (p > 0 && p < whole.size()) {
        // From the character at the rounded position back to the start.
        for (std::size_t c = k + 1; c-- > 0;) {
          if (text::is_white_space(chars[c].code_point)) {
            p = chars[c].end;
            break;
          }
        }
      }
      p += segment_tracker::leading_punctuation_len(whole.substr(p));
      // Moving back can land before the previous cut; the clamp then makes this piece empty
      // instead of repeating text. The last segment takes whatever remains.
      piece_end = std::max(p, piece_start);
    }
    if (s.translation.empty()) {
      s.translation = std::string(segment_text::trim(whole.substr(piece_start, piece_end - piece_start)));
      changed = changed || !s.translation.empty();
    }
    piece_start = piece_end;
  }
  return changed;
}

std::optional<std::string> gaming_domain(const DomainContext* context) {
  if (context == nullptr || context->mode != "gaming") return std::nullopt;
  const std::string_view game = segment_text::trim(context->game);
  // These two ids name no specific game, so they give no domain. The comparison is exact after
  // trimming.
  if (game.empty() || game == "general" || game == "generic_game") return std::nullopt;
  return "gaming:" + std::string(game);
}

GamingStatus gaming_status(const GamingModeView* manager) {
  GamingStatus status;
  if (manager == nullptr || !manager->gaming_mode_on()) return status;
  // A game counts once its process is known (a game named by hand before it runs has none).
  if (const std::optional<GameSnapshot> game = manager->current_game(); game && game->process_id != 0) {
    status.game_texts = std::pair{game->game_id, game->process_name};
  }
  status.gaming_on = true;
  // Asked separately from current_game, so `game_active` may be true while `game_texts` is empty.
  status.game_active = manager->has_active_game();
  return status;
}

json::Value npc_filter_decision(const NpcVerdict& verdict, const GamingModeView* manager) {
  json::Value out = json::Value::object();
  if (const auto* keep = std::get_if<NpcKeep>(&verdict)) {
    out["verdict"] = "keep";
    out["reason"] = nullptr;
    out["score"] = mt_finite_score(keep->score);
  } else if (const auto* drop = std::get_if<NpcDrop>(&verdict)) {
    out["verdict"] = "drop";
    out["reason"] = drop->noise ? "noise" : "npc";
    out["score"] = mt_finite_score(drop->score);
  } else {
    out["verdict"] = "keep_except";
    out["reason"] = nullptr;
    // The last branch assumes the third alternative: another type added to the variant would make
    // std::get throw here. The masked spans are not written to the record.
    out["score"] = mt_finite_score(std::get<NpcKeepExcept>(verdict).score);
  }
  const GamingStatus status = gaming_status(manager);
  out["npc_profile_active"] = status.gaming_on && status.game_active;
  return out;
}

}  // namespace segment_mt

std::string join_segment_texts(const std::vector<Segment>& segments, std::string_view language) {
  const std::string_view separator = asr::stream::text_break::is_unspaced_language(language) ? "" : " ";
  std::string out;
  for (const Segment& s : segments) {
    const std::string_view t = segment_text::trim(s.translation);
    // Skipped before the separator is added, so " Hallo ", "" and "Welt" give "Hallo Welt" with a
    // single space.
    if (t.empty()) continue;
    if (!out.empty()) out += separator;
    out += t;
  }
  return out;
}

}  // namespace kavrel::pipeline
