/*
 * Binds the training-sample records to their JSON keys. The pending and queued forms share one
 * field table, so a key changed there changes in both. The metadata inside a sample goes through
 * hand-written codec functions that pass the work to the metadata record's own codec.
 */
#include "core/contract/training_sample.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace TS = kavrel::ops::records;

// The metadata reads as its record and is written through a JSON value, so the
// written text lists its keys in byte order wherever the sample is written.
bool kavrel::json::Codec<TS::SampleMetadata>::read(detail::TextSource& source, TS::SampleMetadata& out) {
  // Reading straight into out.value means the wrapper adds no JSON level of its own.
  return Codec<kavrel::records::CollectionMetadata>::read(source, out.value);
}
bool kavrel::json::Codec<TS::SampleMetadata>::read(detail::ValueSource& source, TS::SampleMetadata& out) {
  return Codec<kavrel::records::CollectionMetadata>::read(source, out.value);
}
void kavrel::json::Codec<TS::SampleMetadata>::write(detail::TextSink& sink, const TS::SampleMetadata& in) {
  // The detour through a Value is what orders the keys; handing the sink to the metadata codec
  // would bypass it.
  Value v;
  Codec<kavrel::records::CollectionMetadata>::write_value(v, in.value);
  sink.raw(v);
}
void kavrel::json::Codec<TS::SampleMetadata>::write_value(Value& out, const TS::SampleMetadata& in) {
  Codec<kavrel::records::CollectionMetadata>::write_value(out, in.value);
}
void kavrel::json::Codec<TS::SampleMetadata>::debug(std::string& out, const TS::SampleMetadata& in) {
  Codec<kavrel::records::CollectionMetadata>::debug(out, in.value);
}

namespace {
using kavrel::json::field;
using P = TS::PendingSample;
// An element without "queued_at" or "attempts" reads them as 0 instead of failing.
constexpr auto kSampleFields = std::tuple{
    field("sample_id", &P::sample_id),
    field("source_text", &P::source_text).secret(),
    field("translated_text", &P::translated_text).secret(),
    field("source_lang", &P::source_lang),
    field("target_lang", &P::target_lang),
    field("processing_mode", &P::processing_mode),
    field("domain", &P::domain).omit_if_none(),
    field("domain_context", &P::domain_context).omit_if_none(),
    field("mt_latency_ms", &P::mt_latency_ms).omit_if_none(),
    field("collection_metadata", &P::collection_metadata).omit_if_none(),
    field("queued_at", &P::queued_at).defaulted(std::uint64_t{0}),
    field("attempts", &P::attempts).defaulted(0U),
};
}  // namespace

template <>
struct kavrel::json::Describe<TS::PendingSample> {
  static constexpr std::string_view name = "PendingSample";
  static constexpr auto fields = kSampleFields;
};
KAVREL_JSON_DEFINE(TS::PendingSample);

template <>
struct kavrel::json::Describe<TS::QueuedSample> {
  static constexpr std::string_view name = "QueuedSample";
  // Appending keeps "owner" behind the shared keys. The shared entries point at PendingSample
  // members, which work here because QueuedSample derives from it.
  static constexpr auto fields =
      std::tuple_cat(kSampleFields, std::tuple{field("owner", &TS::QueuedSample::owner).omit_if_none()});
};
KAVREL_JSON_DEFINE(TS::QueuedSample);
