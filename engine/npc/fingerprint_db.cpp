/*
 * Loads a clip database from disk and finds which clips sound in a line by letting landmarks vote.
 * read_db checks the header's counts before it reads the entry arrays, then derives the clip
 * durations that matching reports. The arrays hashes, clip_ids and frames run in parallel, so
 * sorting or trimming one means doing the same to the others. best_match does a single vote, and
 * find_spans repeats it on a copy of the audio in which the spans already found are silenced.
 */
#include "engine/npc/fingerprint_db.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "core/text/utf8.h"
#include "engine/npc/spectral.h"

namespace kavrel::npc {

namespace {

constexpr std::uint32_t kFrameMs = 32;     // one landmark frame step
constexpr std::uint32_t kLastFrameMs = 64; // the frame holding the last anchor, whole
// Magic 4, version 4, entry count 8, name count 4 and block length 4 bytes.
constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kBytesPerEntry = 4 + 4 + 2;

std::unexpected<FingerprintDbError> fail(FingerprintDbError::Kind kind, std::string message) {
  return std::unexpected(FingerprintDbError{kind, std::move(message)});
}

std::unexpected<FingerprintDbError> invalid(std::string_view message) {
  return fail(FingerprintDbError::Kind::invalid_data, std::string{message});
}

std::unexpected<FingerprintDbError> cut_short() {
  return fail(FingerprintDbError::Kind::end_of_file, "unexpected end of file");
}

// Builds integers from single bytes, so the result does not depend on the host's byte order. It
// keeps a reference to the stream, which must outlive it.
class Reader {
 public:
  explicit Reader(std::ifstream& in) : in_(in) {}

  // Reads exactly `size` bytes; false when the file ends first (or fails).
  bool bytes(void* out, std::size_t size) {
    // Lets an empty name block or a database without entries succeed without touching the stream.
    if (size == 0) return true;
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return in_.gcount() == static_cast<std::streamsize>(size);
  }

  template <class T>
  bool little(T& out) {
    unsigned char raw[sizeof(T)];
    if (!bytes(raw, sizeof raw)) return false;
    T value = 0;
    // The lowest byte comes first: 01 02 00 00 becomes 0x0201, which is 513.
    for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(raw[i]) << (8 * i));
    out = value;
    return true;
  }

  bool failed_hard() const { return in_.bad(); }

 private:
  std::ifstream& in_;
};

// Reads `count` little-endian values of T in one block.
template <class T>
bool read_array(Reader& r, std::size_t count, std::vector<T>& out) {
  // The whole block is allocated before a byte is read, so the count must already have been
  // checked against the file size.
  std::vector<unsigned char> raw(count * sizeof(T));
  if (!r.bytes(raw.data(), raw.size())) return false;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    T value = 0;
    for (std::size_t b = 0; b < sizeof(T); ++b) {
      value |= static_cast<T>(static_cast<T>(raw[i * sizeof(T) + b]) << (8 * b));
    }
    out[i] = value;
  }
  return true;
}

// An empty block holds no names, while a trailing line feed adds an empty one: "a\n" gives two
// names, and the header's count must agree.
std::vector<std::string> split_names(std::string_view block) {
  std::vector<std::string> names;
  if (block.empty()) return names;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = block.find('\n', start);
    if (lf == std::string_view::npos) {
      names.emplace_back(block.substr(start));
      break;
    }
    names.emplace_back(block.substr(start, lf - start));
    start = lf + 1;
  }
  return names;
}

}  // namespace

// A clip whose largest anchor frame is 10 lasts 32 x 10 + 64 = 384 ms; a name without entries gets
// 64 ms.
void FingerprintDb::compute_durations() {
  std::vector<std::uint32_t> last(names.size(), 0);
  for (std::size_t i = 0; i < clip_ids.size() && i < frames.size(); ++i) {
    if (clip_ids[i] < last.size()) last[clip_ids[i]] = std::max<std::uint32_t>(last[clip_ids[i]], frames[i]);
  }
  durations_ms.resize(names.size());
  for (std::size_t k = 0; k < names.size(); ++k) durations_ms[k] = kFrameMs * last[k] + kLastFrameMs;
}

namespace fingerprint {

std::expected<FingerprintDb, FingerprintDbError> read_db(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Copied at once, before a later library call can overwrite it.
    const int err = errno;
    return fail(FingerprintDbError::Kind::open, std::generic_category().message(err != 0 ? err : ENOENT));
  }
  std::error_code ec;
  const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
  Reader r(in);

  char magic[4];
  if (!r.bytes(magic, sizeof magic)) return cut_short();
  if (std::memcmp(magic, "KFP1", 4) != 0) return invalid("bad KFP magic");
  std::uint32_t version = 0;
  if (!r.little(version)) return cut_short();
  if (version != 1) return invalid("unsupported KFP version");
  std::uint64_t n = 0;
  std::uint32_t m = 0;
  std::uint32_t l = 0;
  if (!r.little(n) || !r.little(m) || !r.little(l)) return cut_short();

  // What the header claims must fit in the file before anything is allocated.
  const std::uintmax_t rest = (!ec && file_size >= kHeaderBytes) ? file_size - kHeaderBytes : 0;
  // This also guarantees that rest - l below cannot wrap around.
  if (ec || l > rest) return cut_short();
  std::string block(l, '\0');
  if (!r.bytes(block.data(), block.size())) return cut_short();
  if (!text::is_valid_utf8(block)) return invalid("bad KFP names");
  FingerprintDb db;
  db.names = split_names(block);
  if (db.names.size() != m) return invalid("KFP name count mismatch");
  // Dividing avoids the overflow that n * kBytesPerEntry could have for a huge claimed count. With
  // 25 bytes left, at most 2 entries are accepted.
  if (n > (rest - l) / kBytesPerEntry) return cut_short();

  const auto count = static_cast<std::size_t>(n);
  if (!read_array(r, count, db.hashes) || !read_array(r, count, db.clip_ids) || !read_array(r, count, db.frames)) {
    if (r.failed_hard()) return fail(FingerprintDbError::Kind::read, "read error");
    return cut_short();
  }
  // Makes every clip index valid for names and durations_ms, so a match can be looked up directly.
  for (const std::uint32_t clip : db.clip_ids) {
    if (clip >= m) return invalid("KFP clip index out of range");
  }
  db.compute_durations();
  return db;
}

}  // namespace fingerprint

std::optional<FingerprintMatch> FingerprintDb::best_match(std::span<const float> samples) const {
  const std::vector<Landmark> marks = fingerprint::landmarks(samples);
  return best_match(std::span<const Landmark>{marks});
}

// Entries of one clip that line up with the line share the same frame difference, so true matches
// pile up on one key while chance hits scatter. Line anchors 50 and 57 meeting clip anchors 10 and
// 17 both give 40: two votes for an offset of 1280 ms.
std::optional<FingerprintMatch> FingerprintDb::best_match(std::span<const Landmark> marks) const {
  if (marks.empty()) return std::nullopt;
  std::unordered_map<std::uint64_t, std::uint32_t> votes;
  for (const Landmark& mark : marks) {
    // Binary search relies on hashes being sorted; a range is needed because several entries may
    // share one hash.
    const auto [first, last] = std::equal_range(hashes.begin(), hashes.end(), mark.hash);
    for (auto it = first; it != last; ++it) {
      const auto i = static_cast<std::size_t>(it - hashes.begin());
      const std::int32_t delta = static_cast<std::int32_t>(mark.anchor_frame) - static_cast<std::int32_t>(frames[i]);
      // The difference goes through 32 unsigned bits first, otherwise a negative one would
      // sign-extend over the clip index. Clip 3 with difference -2 becomes 0x00000003FFFFFFFE.
      const std::uint64_t key = (static_cast<std::uint64_t>(clip_ids[i]) << 32) | static_cast<std::uint32_t>(delta);
      ++votes[key];
    }
  }
  if (votes.empty()) return std::nullopt;
  // The most votes; among equals the lowest key, so a result is reproducible.
  auto best = votes.begin();
  for (auto it = votes.begin(); it != votes.end(); ++it) {
    // Map iteration order is unspecified, hence the explicit tie rule. The lower clip index wins,
    // and within a clip a non-negative offset beats a negative one, which compares as a large
    // unsigned number.
    if (it->second > best->second || (it->second == best->second && it->first < best->first)) best = it;
  }
  FingerprintMatch match;
  match.clip = static_cast<std::uint32_t>(best->first >> 32);
  match.votes = best->second;
  const auto delta = static_cast<std::int32_t>(static_cast<std::uint32_t>(best->first & 0xFFFFFFFFU));
  match.offset_ms = delta * static_cast<std::int32_t>(kFrameMs);
  match.duration_ms = match.clip < durations_ms.size() ? durations_ms[match.clip] : 0;
  return match;
}

std::vector<NpcSpan> FingerprintDb::find_spans(std::span<const float> samples, std::uint32_t min_votes,
                                               std::uint32_t max_passes) const {
  const std::size_t n = samples.size();
  const auto len_ms = static_cast<std::int64_t>((n * 1000) / kFilterSampleRate);
  std::vector<NpcSpan> spans;
  std::vector<float> work;  // the private copy, made on the first span
  std::span<const float> audio = samples;
  for (std::uint32_t pass = 0; pass < max_passes; ++pass) {
    const auto match = best_match(audio);
    // Passes end at the first match that is too weak, as it was already the strongest one left.
    if (!match || match->votes < min_votes || match->duration_ms == 0) break;
    const std::int64_t offset = match->offset_ms;
    const std::int64_t start = std::clamp<std::int64_t>(offset, 0, len_ms);
    // A clip may begin before the line or run past its end: offset -640 ms with duration 1000 ms
    // gives the span 0 to 360.
    const std::int64_t end = std::clamp<std::int64_t>(offset + match->duration_ms, 0, len_ms);
    // Nothing would be silenced for an empty span, so another pass would only find the same match
    // again.
    if (end <= start) break;
    spans.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)});
    if (work.empty()) {
      work.assign(samples.begin(), samples.end());
      // From here on audio views the copy, so each later fill is seen by the next vote; work must
      // not be resized after this.
      audio = work;
    }
    const std::size_t from = std::min(n, static_cast<std::size_t>(start) * kSamplesPerMs);
    const std::size_t to = std::min(n, static_cast<std::size_t>(end) * kSamplesPerMs);
    std::fill(work.begin() + static_cast<std::ptrdiff_t>(from), work.begin() + static_cast<std::ptrdiff_t>(to), 0.0F);
  }
  // Spans were found by strength, not by time.
  std::ranges::sort(spans);
  return spans;
}

}  // namespace kavrel::npc
