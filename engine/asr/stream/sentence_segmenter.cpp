/*
 * Finds segmenter models on disk, builds the segmenter asked for, and turns model output into byte
 * offsets. segmenter_config_for runs the directory search and puts the first hit in model_path and
 * the rest in fallback_paths; create_segmenter then picks the loader by kind. For SaT,
 * collect_boundaries yields token numbers counted over the whole text and to_split_points looks
 * them up in token_offsets, so both must come from the same tokenization. For a punctuation model,
 * align_punctuation finds the places of its marks in the unpunctuated input. The functions here
 * keep no state between calls.
 */
#include "engine/asr/stream/sentence_segmenter.h"

#include <algorithm>
#include <array>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "engine/asr/stream/ct_transformer.h"
#include "engine/asr/stream/sat_segmenter.h"
#include "engine/asr/stream/text_break.h"

namespace kavrel::asr::stream {
namespace fs = std::filesystem;
namespace {

// The error_code overload does not throw on a file system error, so a path that cannot be examined
// counts as absent.
bool seg_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::vector<std::string_view> seg_dir_names(SegmenterKind kind) {
  // Order is preference: segmenter_model_files loops over names outside and roots inside, so the
  // first name in the last root still ranks ahead of the second name in the first root.
  if (kind == SegmenterKind::sat) return {"sat-3l-sm-int8", "sat-3l-sm"};
  return {"ct-transformer"};
}

// The code point at byte i of s and the byte after it; U+FFFD for a bad byte.
std::pair<UChar32, std::size_t> seg_next(std::string_view s, std::size_t i) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
  auto pos = static_cast<std::int32_t>(i);
  UChar32 c = 0;
  // U8_NEXT reads the first byte unchecked, so i must be below s.size(). It sets c negative on
  // ill-formed input but still moves pos forward, which is what lets the callers' loops end.
  U8_NEXT(bytes, pos, static_cast<std::int32_t>(s.size()), c);
  return {c < 0 ? 0xFFFD : c, static_cast<std::size_t>(pos)};
}

UChar32 seg_fold_ascii(UChar32 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool seg_is_sentence_mark(UChar32 c) {
  return c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

}  // namespace

std::vector<fs::path> segmenter_search_roots(const SegmenterRoots& roots) {
  std::vector<fs::path> out{roots.resource_store / "segmenters"};
  if (roots.bundle_resources) out.push_back(*roots.bundle_resources / "segmenters");
  return out;
}

fs::path segmenter_primary_root(const SegmenterRoots& roots) {
  auto all = segmenter_search_roots(roots);
  for (const auto& r : all) {
    if (seg_exists(r)) return r;
  }
  return all.empty() ? fs::path("models/segmenters") : all.front();
}

bool segmenter_dir_complete(const fs::path& dir) {
  return seg_exists(dir / "model.onnx") && seg_exists(dir / "tokenizer.json");
}

std::vector<fs::path> segmenter_model_files(const SegmenterRoots& roots, SegmenterKind kind) {
  std::vector<fs::path> dirs;
  const auto search = segmenter_search_roots(roots);
  for (auto name : seg_dir_names(kind)) {
    for (const auto& root : search) {
      fs::path dir = root / name;
      // Mapping comes before the check and the duplicate test, because two roots may map to one
      // directory and only the mapped path shows that.
      if (roots.resolve_legacy_dir) dir = roots.resolve_legacy_dir(dir);
      const bool qualifies = kind == SegmenterKind::sat ? segmenter_dir_complete(dir) : seg_exists(dir / "model.onnx");
      if (qualifies && std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(dir);
    }
  }
  std::vector<fs::path> files;
  for (const auto& d : dirs) files.push_back(d / "model.onnx");
  return files;
}

std::optional<SegmenterConfig> segmenter_config_for(const SegmenterRoots& roots, SegmenterKind kind,
                                                    std::optional<std::uint32_t> threads,
                                                    std::optional<std::string> provider) {
  auto files = segmenter_model_files(roots, kind);
  if (files.empty()) return std::nullopt;
  SegmenterConfig config;
  config.model_path = files.front();
  config.fallback_paths.assign(files.begin() + 1, files.end());
  config.provider = std::move(provider);
  config.threads = threads;
  config.kind = kind;
  return config;
}

std::expected<std::unique_ptr<Segmenter>, std::string> create_segmenter(const SegmenterConfig& config,
                                                                        const inference::SherpaRuntime* sherpa) {
  if (config.kind == SegmenterKind::sat) return load_sat_segmenter(config);
  if (sherpa == nullptr) return std::unexpected("CT-Transformer init failed: sherpa-onnx is not loaded");
  auto loaded = CtTransformer::load(config, *sherpa);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::unique_ptr<Segmenter>(std::move(*loaded));
}

namespace sat {

float threshold_for(std::optional<std::string_view> language) {
  // Codes are matched whole, so "ko-KR" gets -1.0, as does an absent language.
  if (language && (text_break::is_unspaced_language(*language) || *language == "ko")) return -1.5F;
  return -1.0F;
}

std::vector<Boundary> collect_boundaries(std::size_t token_count, const WindowInfer& infer) {
  if (token_count <= kWindow) return infer(0, token_count).value_or(std::vector<Boundary>{});
  std::vector<Boundary> all;
  std::size_t windows = 0;
  // The previous window ended at offset + kOverlap, so the loop stops once that reaches the end of
  // the tokens. With 1000 tokens the windows are [0,512), [448,960) and [896,1000). A window
  // without a result adds nothing and the others still run.
  for (std::size_t offset = 0; offset + kOverlap < token_count; offset += kStride, ++windows) {
    const std::size_t end = std::min(offset + kWindow, token_count);
    for (const auto& b : infer(offset, end).value_or(std::vector<Boundary>{})) {
      if (offset == 0) {
        all.push_back(b);
      } else if (b.token >= kMinPositionInLaterWindow) {
        all.push_back(Boundary{b.token + offset, b.logit});
      }
    }
  }
  if (windows > 1 && all.size() > 1) {
    // The sort is stable and unique keeps the first of equals, so a token reported twice keeps the
    // logit of the earlier window.
    std::ranges::stable_sort(all, {}, &Boundary::token);
    auto dup = std::ranges::unique(all, {}, &Boundary::token);
    all.erase(dup.begin(), dup.end());
  }
  return all;
}

std::vector<SplitPoint> to_split_points(std::string_view text,
                                        const std::vector<std::pair<std::size_t, std::size_t>>& token_offsets,
                                        const std::vector<Boundary>& boundaries) {
  std::vector<SplitPoint> out;
  for (const auto& b : boundaries) {
    if (b.token >= token_offsets.size()) continue;
    const std::size_t end = token_offsets[b.token].second;
    if (end < 1 || end > text.size()) continue;
    // A byte of the form 10xxxxxx continues a character. In a text starting with a two-byte "é",
    // an end of 1 would cut it in half and is dropped. The size test comes first because text[end]
    // does not exist at the very end.
    if (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) continue;
    out.push_back(SplitPoint{end, b.logit});
  }
  return out;
}

}  // namespace sat

bool has_non_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [c, next] = seg_next(text, i);
    if (!u_isUWhiteSpace(c)) return true;
    i = next;
  }
  return false;
}

// cursor is the byte just after the last matched input character. For "hello world" against
// "Hello. World.", the first mark finds cursor at 5 and the second at 11, giving splits at 5 and
// 11.
std::vector<SplitPoint> align_punctuation(std::string_view input, std::string_view punctuated) {
  std::vector<SplitPoint> out;
  std::size_t cursor = 0;
  for (std::size_t i = 0; i < punctuated.size();) {
    auto [c, next] = seg_next(punctuated, i);
    i = next;
    if (u_isUWhiteSpace(c)) continue;
    if (seg_is_sentence_mark(c)) {
      // A mark before the first match finds cursor at 0 and gives no split.
      if (cursor >= 1 && cursor <= input.size()) out.push_back(SplitPoint{cursor, 0.9F});
      continue;
    }
    // Takes the first match at or after cursor, ignoring ASCII case only. A character found
    // nowhere in the rest leaves cursor in place, so one the model added does not lose the
    // position.
    for (std::size_t j = cursor; j < input.size();) {
      auto [d, after] = seg_next(input, j);
      if (seg_fold_ascii(d) == seg_fold_ascii(c)) {
        cursor = after;
        break;
      }
      j = after;
    }
  }
  return out;
}

}  // namespace kavrel::asr::stream
