#pragma once
// A translated line the user allowed to be collected, as the engine hands it
// to the application ("sdk-training-sample") and as it waits in the
// application's training-sample queue file.

#include <cstdint>
#include <optional>
#include <string>

#include "core/contract/collection_metadata.h"
#include "core/json/io.h"

namespace kavrel::ops::records {

// A sample's "collection_metadata": read with the metadata record's own rules,
// written as a JSON value (its keys in byte order).
struct SampleMetadata {
  kavrel::records::CollectionMetadata value;
};

// The six texts are required; the rest may be absent. Written with the keys in
// this order, "domain", "domain_context", "mt_latency_ms" and
// "collection_metadata" left out when absent.
struct PendingSample {
  std::string sample_id;
  std::string source_text;
  std::string translated_text;
  std::string source_lang;
  std::string target_lang;
  std::string processing_mode;
  std::optional<std::string> domain;
  std::optional<std::string> domain_context;
  std::optional<std::uint64_t> mt_latency_ms;
  std::optional<SampleMetadata> collection_metadata;
  std::uint64_t queued_at = 0;  // the queue's time stamp
  std::uint32_t attempts = 0;   // failed submit attempts so far
};

// One element of the queue file: the sample's twelve keys, then "owner" (the
// account the sample belongs to), left out when there is none.
struct QueuedSample : PendingSample {
  std::optional<std::string> owner;
};

}  // namespace kavrel::ops::records

KAVREL_JSON_DECLARE(kavrel::ops::records::SampleMetadata);
KAVREL_JSON_DECLARE(kavrel::ops::records::PendingSample);
KAVREL_JSON_DECLARE(kavrel::ops::records::QueuedSample);
