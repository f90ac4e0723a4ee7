// libFuzzer target for the strict JSON reader and record reading. The input
// is JSON text, read as
//   - a value (json::parse): what parses dumps, and the dump parses back to
//     the same value; it agrees with nlohmann's own parser (RFC 8259), which
//     may accept only what is over our depth limit, starts with a byte order
//     mark or holds a NUL byte (where it stops reading);
//   - each of a few declared records (json::from_text): what reads writes
//     (json::to_text), the written text reads back to the same record, and
//     the record reads the same from the parsed value (json::from_value).
// Refusals must carry a message, and a positioned one must point inside the
// text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/records/chat_ocr_settings.h"
#include "client/records/ocr_sample_records.h"
#include "client/records/streaming_prefs.h"
#include "core/contract/enums.h"
#include "core/json/io.h"
#include "core/records/platform_info.h"
#include "core/records/settings.h"
#include "fuzz/check.h"
#include "tests/core/json/fixtures.h"

namespace {

using namespace kavrel;

// Our reader against nlohmann's: both accept the same texts, with the same
// value, but for what our reader refuses on purpose.
void check_against_reference(std::string_view text, const json::Result<json::Value>& ours) {
  // nlohmann's reader ends the input at a NUL byte; JSON has no place for one.
  if (text.find('\0') != std::string_view::npos) {
    KAVREL_FUZZ_CHECK(!ours, "accepted a NUL byte");
    return;
  }
  const auto reference = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (ours) {
    KAVREL_FUZZ_CHECK(!reference.is_discarded(), "accepted, but not by the reference reader");
    KAVREL_FUZZ_CHECK(reference == *ours, reference.dump());
    return;
  }
  if (reference.is_discarded()) return;
  const auto& message = ours.error().message;
  const bool on_purpose = message == "recursion limit exceeded" || text.starts_with("\xEF\xBB\xBF");
  KAVREL_FUZZ_CHECK(on_purpose, ours.error().text());
}

void check_error(std::string_view text, const json::Error& e) {
  KAVREL_FUZZ_CHECK(!e.message.empty());
  if (!e.has_position()) return;
  // Columns count bytes from 1; the end of the text is a valid place.
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  KAVREL_FUZZ_CHECK(e.line <= lines, e.text());
  KAVREL_FUZZ_CHECK(e.column >= 1 && e.column <= text.size() + 1, e.text());
}

// A read record written with a word-less catch-all value cannot be written:
// that is the one refusal a writer may give for a record that was read.
bool unwritable_catch_all(const json::Error& e) { return e.message == "enumeration value has no word"; }

template <json::Codable T>
void check_record(std::string_view text, const json::Result<json::Value>& value) {
  auto read = json::from_text<T>(text);
  if (!read) {
    check_error(text, read.error());
    return;
  }
  static_cast<void>(json::debug_string(*read));
  auto written = json::to_text(*read);
  if (!written) {
    KAVREL_FUZZ_CHECK(unwritable_catch_all(written.error()), written.error().text());
    return;
  }
  auto again = json::from_text<T>(*written);
  KAVREL_FUZZ_CHECK(again.has_value(), *written + " -> " + again.error().text());
  auto rewritten = json::to_text(*again);
  KAVREL_FUZZ_CHECK(rewritten && *rewritten == *written, *written);

  // Text that reads as a record is one JSON value, and the record reads the
  // same from that value.
  KAVREL_FUZZ_CHECK(value.has_value(), value.error().text());
  auto from_value = json::from_value<T>(*value);
  KAVREL_FUZZ_CHECK(from_value.has_value(), from_value.error().text());
  auto from_value_text = json::to_text(*from_value);
  KAVREL_FUZZ_CHECK(from_value_text && *from_value_text == *written, *written);
  KAVREL_FUZZ_CHECK(json::to_value(*read) == json::to_value(*from_value), *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto value = json::parse(text);
  check_against_reference(text, value);
  if (value) {
    auto dumped = json::dump(*value);
    KAVREL_FUZZ_CHECK(dumped.has_value(), dumped.error().text());
    auto reparsed = json::parse(*dumped);
    KAVREL_FUZZ_CHECK(reparsed && *reparsed == *value, *dumped);
  } else {
    check_error(text, value.error());
  }

  // Records of the application and the engine.
  check_record<records::Settings>(text, value);
  check_record<records::ModelSettings>(text, value);
  check_record<platform::PlatformInfo>(text, value);
  check_record<client::SavedChatOcr>(text, value);
  check_record<client::SampleLine>(text, value);  // fixed-length arrays (the box)
  check_record<client::StreamingPrefs>(text, value);
  check_record<ops::VoiceSource>(text, value);
  check_record<ops::CaptureBackend>(text, value);
  // The JSON layer's own records: every member kind, arrays for records,
  // struct and internally tagged variants, strict records, aliases, and a
  // tagged record read from an object only.
  check_record<fx::Kinds>(text, value);
  check_record<fx::Mixed>(text, value);
  check_record<fx::Outer>(text, value);
  check_record<fx::HasShape>(text, value);
  check_record<fx::Strict2>(text, value);
  check_record<fx::AreaCheck>(text, value);
  check_record<fx::Ordered>(text, value);
  check_record<fx::Job>(text, value);
  return 0;
}
