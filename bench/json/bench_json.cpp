// Throughput of the JSON record layer on a ~1 MB reply-like document (a list
// of resources and a list of recognised segments), against plain nlohmann.
//
//   parse:  nlohmann::json::parse | json::parse (strict, to a value) |
//           from_text (strict, straight into records, duplicate checks) |
//           from_value (records from an already parsed value)
//   write:  nlohmann dump of the parsed value | to_value + dump | to_text

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace bench {

// make_reply casts 0 to 3 straight to this type, so the enumerators must keep covering that range
// from zero without gaps.
enum class ResourceKind { Asr, Mt, Tts, Ocr };

struct Word {
  std::string text;
  double start = 0;
  double end = 0;
  float probability = 0;
};

// The richest record: it mixes integers of two widths, doubles, a float, a nested list of records
// and an optional, so the benchmarks exercise each of these conversions.
struct Segment {
  std::uint64_t id = 0;
  std::uint32_t stream_id = 0;
  std::string text;
  std::string language;
  double start_ms = 0;
  double end_ms = 0;
  float confidence = 0;
  std::vector<Word> words;
  std::optional<std::string> speaker;
};

struct Resource {
  std::string id;
  ResourceKind kind = ResourceKind::Asr;
  std::string version;
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool installed = false;
  std::vector<std::string> languages;
  std::map<std::string, std::string> meta;
};

struct Reply {
  std::vector<Resource> resources;
  std::vector<Segment> segments;
  std::uint64_t generated_at = 0;
};

}  // namespace bench

// Each type goes through three steps: declared here, described by a Describe specialisation, then
// defined by the macro after it. A new record type in this document needs all three, and its
// fields must be listed in its description.
KAVREL_JSON_DECLARE(bench::ResourceKind);
KAVREL_JSON_DECLARE(bench::Word);
KAVREL_JSON_DECLARE(bench::Segment);
KAVREL_JSON_DECLARE(bench::Resource);
KAVREL_JSON_DECLARE(bench::Reply);

#include "core/json/record.h"

using namespace bench;

template <>
struct kavrel::json::Describe<ResourceKind> {
  using E = ResourceKind;
  static constexpr std::string_view name = "ResourceKind";
  // Pairs each enumerator with its JSON word, so Asr is written as "asr". The array takes its
  // length from the list, so a new enumerator needs an entry here.
  static constexpr std::array words = {word("asr", E::Asr), word("mt", E::Mt), word("tts", E::Tts),
                                       word("ocr", E::Ocr)};
};
KAVREL_JSON_DEFINE(ResourceKind);

template <>
struct kavrel::json::Describe<Word> {
  static constexpr std::string_view name = "Word";
  // Each entry ties a JSON key to a member pointer, which lets reading and writing share one list.
  // A member left out of the tuple is not part of the JSON form.
  static constexpr auto fields = std::tuple{field("text", &Word::text), field("start", &Word::start),
                                            field("end", &Word::end), field("probability", &Word::probability)};
};
KAVREL_JSON_DEFINE(Word);

template <>
struct kavrel::json::Describe<Segment> {
  using T = Segment;
  static constexpr std::string_view name = "Segment";
  // speaker is marked omit_if_none, and make_reply fills it for one segment in four, 450 of 1800,
  // so the document holds both cases.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("stream_id", &T::stream_id), field("text", &T::text),
      field("language", &T::language), field("start_ms", &T::start_ms), field("end_ms", &T::end_ms),
      field("confidence", &T::confidence), field("words", &T::words).defaulted(),
      field("speaker", &T::speaker).omit_if_none()};
};
KAVREL_JSON_DEFINE(Segment);

template <>
struct kavrel::json::Describe<Resource> {
  using T = Resource;
  static constexpr std::string_view name = "Resource";
  // Only meta is marked defaulted; the other keys carry no such mark.
  static constexpr auto fields = std::tuple{
      field("id", &T::id),           field("kind", &T::kind),         field("version", &T::version),
      field("size_bytes", &T::size_bytes), field("sha256", &T::sha256), field("installed", &T::installed),
      field("languages", &T::languages), field("meta", &T::meta).defaulted()};
};
KAVREL_JSON_DEFINE(Resource);

template <>
struct kavrel::json::Describe<Reply> {
  using T = Reply;
  static constexpr std::string_view name = "Reply";
  static constexpr auto fields = std::tuple{field("resources", &T::resources), field("segments", &T::segments),
                                            field("generated_at", &T::generated_at)};
};
KAVREL_JSON_DEFINE(Reply);

namespace json = kavrel::json;

namespace {

// Builds the document from loop indices alone, with no randomness, so each call returns equal
// content and the parse and write benchmarks work on the same data. Changing a count or a string
// here shifts all the results.
Reply make_reply() {
  Reply r;
  r.generated_at = 1'734'000'000'000;
  const char* langs[] = {"en", "de", "ja", "zh-TW", "pt-BR"};
  for (int i = 0; i < 800; ++i) {
    Resource res;
    res.id = "asr/whisper-small-" + std::to_string(i);
    res.kind = static_cast<ResourceKind>(i % 4);
    res.version = "1." + std::to_string(i % 17) + ".3";
    // The odd step varies the digits from one entry to the next: the last, i = 799, gets 54327281.
    res.size_bytes = 48'000'000ull + static_cast<std::uint64_t>(i) * 7919;
    // One hex digit repeated 64 times, the length of a SHA-256 in hex: i = 10 gives 64 times 'a'.
    res.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
    res.installed = i % 3 == 0;
    // The offset of 2 in a list of 5 means the two languages of an entry always differ.
    res.languages = {langs[i % 5], langs[(i + 2) % 5]};
    // The inner quotes must be escaped on writing and unescaped on reading, so that path is
    // measured too.
    res.meta = {{"license", "apache-2.0"}, {"source", "cdn \"primary\""}};
    r.resources.push_back(std::move(res));
  }
  for (int i = 0; i < 1800; ++i) {
    Segment s;
    s.id = static_cast<std::uint64_t>(i);
    s.stream_id = static_cast<std::uint32_t>(i % 2);
    // The escapes are UTF-8 for an accented letter and an arrow, which puts multi-byte text in
    // every segment. A hex escape runs on through following hex digits; here 'q' and the space end
    // it.
    s.text = "gg wp, push mid now \xC3\xA9quipe " + std::to_string(i) + " \xE2\x86\x92 tower";
    s.language = langs[i % 5];
    // Quarters and halves are exact in binary, so these times have short decimal forms: i = 3
    // gives 2436.75 and 3077.25.
    s.start_ms = i * 812.25;
    s.end_ms = i * 812.25 + 640.5;
    s.confidence = 0.5f + static_cast<float>(i % 50) / 100.0f;
    // Words start 100 ms apart and last 90 ms, so the fourth ends 390 ms into a segment of 640.5
    // ms. In total this adds 7200 small records.
    for (int w = 0; w < 4; ++w) {
      s.words.push_back(Word{"w" + std::to_string(w), s.start_ms + w * 100.0, s.start_ms + w * 100.0 + 90.0,
                             0.9f - static_cast<float>(w) * 0.05f});
    }
    if (i % 4 == 0) s.speaker = "player" + std::to_string(i % 7);
    r.segments.push_back(std::move(s));
  }
  return r;
}

// Built on the first call and then shared for the rest of the process. The benchmarks that read
// the text fetch it before their loop, so building it is not timed.
const std::string& doc_text() {
  static const std::string text = *json::to_text(make_reply());
  return text;
}

const nlohmann::json& doc_value() {
  // Parsed from doc_text, so benchmarks starting from a value and those starting from text see the
  // same document.
  static const nlohmann::json value = nlohmann::json::parse(doc_text());
  return value;
}

// The baseline for the parse group. The value is created and destroyed inside the loop, so freeing
// it counts as well; the other benchmarks here treat their results the same way.
void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& text = doc_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}

// Compared with the baseline, this shows what strict parsing costs while still ending in a generic
// value.
void BM_ParseStrictToValue(benchmark::State& state) {
  const std::string& text = doc_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Goes from text to finished records in one call. Set it against BM_ParseStrictToValue plus
// BM_ReadRecordsFromValue, which together cover the same way in two steps.
void BM_ReadRecordsFromText(benchmark::State& state) {
  const std::string& text = doc_text();
  for (auto _ : state) {
    auto r = json::from_text<Reply>(text);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadRecordsFromValue(benchmark::State& state) {
  const nlohmann::json& value = doc_value();
  for (auto _ : state) {
    auto r = json::from_value<Reply>(value);
    if (!r) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  // No text is read in this loop. The document's text size is used anyway, so the rate can be
  // compared with the parsing benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc_text().size()));
}

void BM_WriteNlohmannDump(benchmark::State& state) {
  const nlohmann::json& value = doc_value();
  for (auto _ : state) {
    auto s = value.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc_text().size()));
}

// Builds a whole intermediate value on every pass and then dumps it. The difference from
// BM_WriteNlohmannDump is the cost of turning records into a value.
void BM_WriteRecordsToValueAndDump(benchmark::State& state) {
  const Reply reply = make_reply();
  for (auto _ : state) {
    nlohmann::json v = json::to_value(reply);
    auto s = v.dump();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc_text().size()));
}

// Writes the same records without an explicit value in between, for comparison with the two-step
// way above.
void BM_WriteRecordsToText(benchmark::State& state) {
  const Reply reply = make_reply();
  for (auto _ : state) {
    auto s = json::to_text(reply);
    benchmark::DoNotOptimize(s);
  }
  // Uses the shared document's size as the base. If this benchmark runs alone, doc_text is first
  // built here, after the timed loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc_text().size()));
}

}  // namespace

BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStrictToValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordsFromText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordsFromValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmannDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordsToValueAndDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecordsToText)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
