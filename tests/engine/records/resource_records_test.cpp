// The resource manager's records read from and written to JSON text: the
// install state, the manifest and its companions, the integrity sidecar, the
// resume record and the two store files. Each row is one document and what
// reading it gives: the record's key facts, or the reader's message.

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/resource_records.h"
#include "core/json/io.h"
#include "core/json/pretty.h"
#include "engine/download/resume.h"
#include "engine/models/integrity.h"
#include "engine/records/resource_manifest.h"
#include "engine/resources/resource_store.h"

namespace kavrel::resources {
namespace {

using ops::records::ResourceState;

// The members of one entry without the enclosing braces, so that more keys can be appended before
// the object is closed. It ends without a comma, so appended text has to begin with one. The keys
// dependencies, required and extra are left out on purpose of the defaults checked in
// ManifestReading.
constexpr const char* kEntry = R"("id":"asr/zipformer-en","category":"asr","display_name":"English","description":"d",)"
                               R"("version":"1.0.0","size_bytes":10,"sha256":"ab","url_config":{"type":"cdn","url":"u"},)"
                               R"("updated_at":"2026-01-02T03:04:05Z")";

// Builds a manifest text with a single entry. The head is placed directly before "resources" and
// so has to end with a comma; entry_extra goes after the entry's last key and has to begin with
// one. Passing ,"size_bytes":-1 gives an entry that holds size_bytes twice, which a JSON object
// built in memory could not.
std::string manifest(const std::string& head, const std::string& entry_extra = "") {
  return "{" + head + R"("resources":{"asr/zipformer-en":{)" + kEntry + entry_extra + "}}}";
}

// A row: the text, and either a check of what was read or the expected message (without its
// position).
struct Row {
  // Shown in the trace of a failure, and also compared by the check functions to find the row they
  // look at, so a row renamed in a table has to be renamed in its check as well.
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

// Reads each row's text as a T. An empty error means that the text must read, and its value is
// then handed to check if there is one; otherwise reading must fail with exactly that message.
// Callers name T themselves, as it cannot be deduced from a lambda. A failed expectation does not
// stop the loop, so the rows after it still run.
template <class T>
void check_rows(const std::vector<Row>& rows, const std::function<void(const T&, const Row&)>& check = {}) {
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + ": " + row.text);
    const json::Result<T> read = json::from_text<T>(row.text);
    if (row.error.empty()) {
      // The streamed part is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(read.has_value()) << read.error().text();
      // An ASSERT inside check returns from check alone, and the loop goes on with the next row.
      if (read && check) check(*read, row);
    } else {
      EXPECT_FALSE(read.has_value());
      // EXPECT_FALSE does not leave the function, so this keeps error() from being called on a
      // text that read against expectation.
      if (!read) {
        EXPECT_EQ(read.error().message, row.error);
      }
    }
  }
}

TEST(ResourceRecords, InstallStateReading) {
  const std::string variants =
      "unknown variant `paused`, expected one of `unknown`, `available`, `pending`, `downloading`, `verifying`, "
      "`ready`, `outdated`, `error`";
  // In the array form the tag comes first and the variant's fields follow in order. The lengths in
  // the messages leave the tag out: ["outdated","1.0"] has length 1 of 2, and ["pending",time,"x"]
  // has length 2 of 1. An empty array has no tag at all and is reported as a missing state. In the
  // object form the tag may also follow the fields.
  check_rows<ResourceState>({
      {"available ignores other keys", R"({"state":"available","progress":1,"x":[1]})", ""},
      {"pending without its time", R"({"state":"pending"})", "missing field `queued_at`"},
      {"unknown tag", R"({"state":"paused"})", variants},
      {"tag not a text", R"({"state":3})", "invalid type: integer `3`, expected variant identifier"},
      {"no tag", R"({"progress":0.5})", "missing field `state`"},
      {"tag twice", R"({"state":"ready","state":"ready"})", "duplicate field `state`"},
      {"tag after the fields", R"({"verified_at":"2026-01-02T03:04:05Z","state":"ready"})", ""},
      {"not an object", R"("ready")", "invalid type: string \"ready\", expected internally tagged enum ResourceState"},
      {"array form", R"(["outdated","1.0","2.0"])", ""},
      {"array form short", R"(["outdated","1.0"])",
       "invalid length 1, expected struct variant ResourceState::Outdated with 2 elements"},
      {"array form long", R"(["pending","2026-01-02T03:04:05Z","x"])", "invalid length 2, expected 1 element in sequence"},
      {"array form of one field short", R"(["pending"])",
       "invalid length 0, expected struct variant ResourceState::Pending with 1 element"},
      {"empty array", R"([])", "missing field `state`"},
      {"negative count", R"({"state":"downloading","progress":0.5,"speed_bps":1,"downloaded_bytes":-1,"total_bytes":2})",
       "invalid value: integer `-1`, expected u64"},
      {"field twice",
       R"({"state":"error","message":"a","message":"b","recoverable":true})", "duplicate field `message`"},
      {"timestamp not a text", R"({"state":"ready","verified_at":5})",
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
  }, [](const ResourceState& state, const Row& row) {
    // The name is a const char*, so it is made a std::string first; comparing the pointers would
    // compare addresses. The two values differ, which shows which place is the local version and
    // which the server's.
    if (std::string(row.name) == "array form") {
      ASSERT_TRUE(std::holds_alternative<ops::records::StateOutdated>(state));
      EXPECT_EQ(std::get<ops::records::StateOutdated>(state).local_version, "1.0");
      EXPECT_EQ(std::get<ops::records::StateOutdated>(state).server_version, "2.0");
    }
  });
}

TEST(ResourceRecords, InstallStateWriting) {
  ops::records::StateDownloading downloading{.progress = 0.5f, .speed_bps = 3, .downloaded_bytes = 4, .total_bytes = 8};
  const auto text = json::to_text(ResourceState{downloading});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"state":"downloading","progress":0.5,"speed_bps":3,"downloaded_bytes":4,"total_bytes":8})");
  // The text above keeps the tag first and the fields in their own order, but the value tree sorts
  // its keys, so downloaded_bytes comes before progress, speed_bps, state and total_bytes.
  const json::Value value = json::to_value(ResourceState{downloading});
  EXPECT_EQ(value.begin().key(), "downloaded_bytes");
  // A state without fields is written as its tag alone.
  EXPECT_EQ(json::to_text(ResourceState{ops::records::StateUnknown{}}).value(), R"({"state":"unknown"})");

  // A fraction of a second is written with three, six or nine digits, the fewest that lose
  // nothing: .250, .000250 and .000000250 stay as they are, and a whole second has none. Another
  // offset is turned into UTC, so 05:04:05+02:00 becomes 03:04:05Z.
  const struct {
    const char* given;
    const char* written;
  } instants[] = {
      {"2026-01-02T03:04:05Z", R"({"state":"ready","verified_at":"2026-01-02T03:04:05Z"})"},
      {"2026-01-02T03:04:05.250Z", R"({"state":"ready","verified_at":"2026-01-02T03:04:05.250Z"})"},
      {"2026-01-02T03:04:05.000250Z", R"({"state":"ready","verified_at":"2026-01-02T03:04:05.000250Z"})"},
      {"2026-01-02T03:04:05.000000250Z", R"({"state":"ready","verified_at":"2026-01-02T03:04:05.000000250Z"})"},
      {"2026-01-02T05:04:05+02:00", R"({"state":"ready","verified_at":"2026-01-02T03:04:05Z"})"},
  };
  for (const auto& instant : instants) {
    SCOPED_TRACE(instant.given);
    const auto read = json::from_text<ResourceState>(std::string(R"({"state":"ready","verified_at":")") +
                                                     instant.given + "\"}");
    // Fatal, because the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(json::to_text(*read).value(), instant.written);
  }
}

TEST(ResourceRecords, ManifestReading) {
  // Ends with a comma because manifest() puts "resources" right after it. It has no
  // schema_version, so a row can add one without repeating the key.
  const std::string head = R"("version":7,"generated_at":"2026-01-02T03:04:05Z",)";
  // Unknown keys are skipped both at the top and inside an entry, but a known key given twice is
  // refused. In the "entry key twice" row the second size_bytes is -1, and still the message is
  // about the duplicate: the key is judged before its value.
  check_rows<ResourceManifest>({
      {"no schema version", manifest(head), ""},
      {"no resources", R"({"version":1,"generated_at":"2026-01-02T03:04:05Z"})", "missing field `resources`"},
      {"no generated_at", R"({"version":1,"resources":{}})", "missing field `generated_at`"},
      {"version above 32 bits", manifest(R"("version":4294967296,"generated_at":"2026-01-02T03:04:05Z",)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"largest version", manifest(R"("version":4294967295,"generated_at":"2026-01-02T03:04:05Z",)"), ""},
      {"fractional schema version", manifest(head + R"("schema_version":1.5,)"),
       "invalid type: floating point `1.5`, expected u32"},
      {"unknown keys everywhere",
       R"({"notes":1,"version":7,"generated_at":"2026-01-02T03:04:05Z","resources":{"asr/zipformer-en":{)" +
           std::string(kEntry) + R"(,"later":{"a":1}}}})",
       ""},
      {"entry key twice", manifest(head, R"(,"size_bytes":-1)"), "duplicate field `size_bytes`"},
      {"key twice", R"({"version":1,"version":2,"generated_at":"2026-01-02T03:04:05Z","resources":{}})",
       "duplicate field `version`"},
      {"trailing value", manifest(head) + " {}", "trailing characters"},
  }, [](const ResourceManifest& m, const Row& row) {
    // An absent schema_version reads as 0, and the three keys that kEntry leaves out read as an
    // empty list, false and an empty map.
    if (std::string(row.name) == "no schema version") {
      EXPECT_EQ(m.schema_version, 0u);
      const ResourceMetadata& e = m.resources.at("asr/zipformer-en");
      EXPECT_TRUE(e.dependencies.empty());
      EXPECT_FALSE(e.required);
      EXPECT_TRUE(e.extra.empty());
    }
    // 4294967295 is 2^32 - 1, the last value a u32 holds; the row with one more is refused.
    if (std::string(row.name) == "largest version") {
      EXPECT_EQ(m.version, 4294967295u);
    }
  });
}

TEST(ResourceRecords, ManifestEntryReading) {
  // Gives the entry with one key replaced, or removed if the value is empty. The value is itself
  // JSON text, so a string needs its own quotes, as in "\"voice_profile\"". Going through
  // nlohmann::json sorts the keys and keeps one of each, so neither key order nor a repeated key
  // can be tested this way.
  auto entry_with = [](const std::string& replace_key, const std::string& value) {
    nlohmann::json e = nlohmann::json::parse("{" + std::string(kEntry) + "}");
    if (value.empty()) {
      e.erase(replace_key);
    } else {
      e[replace_key] = nlohmann::json::parse(value);
    }
    return e.dump();
  };
  // The names are matched exactly: the hyphen in voice-profile is enough to refuse it, as the
  // known name has an underscore.
  const std::string variants = "unknown variant `voice-profile`, expected one of `asr`, `lid`, `mt`, `hotword`, "
                               "`voice_profile`, `npc_profile`, `rnnlm`, `runtime`, `segmenter`, `other`";
  // An enum value may also come as an object with one key and null, so {"segmenter":null} reads
  // like "segmenter". As entry_with sorts the keys, expires_at and refresh_endpoint reach the
  // reader ahead of type in the presigned rows. The last row gives the whole entry as an array,
  // with twelve values in place of the keys.
  check_rows<ResourceMetadata>({
      {"size -1", entry_with("size_bytes", "-1"), "invalid value: integer `-1`, expected u64"},
      {"version a number", entry_with("version", "3"), "invalid type: integer `3`, expected a string"},
      {"no sha256", entry_with("sha256", ""), "missing field `sha256`"},
      {"voice_profile", entry_with("category", R"("voice_profile")"), ""},
      {"voice-profile", entry_with("category", R"("voice-profile")"), variants},
      {"category as a one-key object", entry_with("category", R"({"segmenter":null})"), ""},
      {"presigned without expiry", entry_with("url_config", R"({"type":"presigned","url":"u"})"),
       "missing field `expires_at`"},
      {"presigned without refresh",
       entry_with("url_config", R"({"type":"presigned","url":"u","expires_at":"2026-01-02T03:04:05Z"})"), ""},
      {"presigned refresh null",
       entry_with("url_config",
                  R"({"type":"presigned","url":"u","expires_at":"2026-01-02T03:04:05Z","refresh_endpoint":null})"),
       ""},
      {"unknown tag", entry_with("url_config", R"({"type":"ftp","url":"u"})"),
       "unknown variant `ftp`, expected one of `cdn`, `presigned`, `server_generated`"},
      {"no tag", entry_with("url_config", R"({"url":"u"})"), "missing field `type`"},
      {"url config array form", entry_with("url_config", R"(["server_generated","/api/x"])"), ""},
      {"url config empty array", entry_with("url_config", "[]"),
       "invalid length 0, expected internally tagged enum UrlConfig"},
      {"server generated without endpoint", entry_with("url_config", R"({"type":"server_generated"})"),
       "missing field `endpoint`"},
      {"array form of the entry",
       R"(["a/b","other","n","d","1",2,"ab",{"type":"cdn","url":"u"},[],false,"2026-01-02T03:04:05Z",{}])", ""},
  }, [](const ResourceMetadata& e, const Row& row) {
    const std::string name = row.name;
    if (name == "voice_profile") {
      EXPECT_EQ(e.category, ResourceCategory::VoiceProfile);
    }
    if (name == "category as a one-key object") {
      EXPECT_EQ(e.category, ResourceCategory::Segmenter);
    }
    // A missing refresh endpoint and a null one read alike, as absent.
    if (name == "presigned without refresh" || name == "presigned refresh null") {
      ASSERT_TRUE(std::holds_alternative<PresignedUrl>(e.url_config));
      EXPECT_FALSE(std::get<PresignedUrl>(e.url_config).refresh_endpoint.has_value());
    }
    if (name == "url config array form") {
      // Checked first because std::get throws if the variant holds another alternative.
      ASSERT_TRUE(std::holds_alternative<ServerGeneratedUrl>(e.url_config));
      EXPECT_EQ(std::get<ServerGeneratedUrl>(e.url_config).endpoint, "/api/x");
    }
  });
}

// The url comes before the tag, so the reader meets a field before it can know which kind of
// address it belongs to. The text is written by hand to keep that order.
TEST(ResourceRecords, UrlConfigTagMayStandAnywhere) {
  const auto read = json::from_text<UrlConfig>(R"({"url":"https://x/y","type":"cdn"})");
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(std::holds_alternative<CdnUrl>(*read));
  EXPECT_EQ(std::get<CdnUrl>(*read).url, "https://x/y");
}

TEST(ResourceRecords, TheStoredManifestIsWrittenWithEveryKeyInOrder) {
  // Read with the tag last and without refresh_endpoint, dependencies, required and extra, so the
  // order and the completeness of the written form cannot come from this text.
  const auto entry = json::from_text<ResourceMetadata>(
      R"({"id":"a/b","category":"runtime","display_name":"n","description":"d","version":"1","size_bytes":2,)"
      R"("sha256":"ab","url_config":{"url":"https://x","expires_at":"2026-01-02T03:04:05.250Z","type":"presigned"},)"
      R"("updated_at":"2026-01-02T03:04:05Z"})");
  ASSERT_TRUE(entry.has_value()) << entry.error().text();
  ManifestStore store;
  store.manifest.version = 3;
  store.manifest.generated_at = entry->updated_at;
  store.manifest.resources["a/b"] = *entry;
  const auto text = json::to_pretty_text(store);
  ASSERT_TRUE(text.has_value());
  // Keys in declaration order, the tag first, an absent refresh endpoint and empty members written.
  std::vector<std::string> keys;
  // Each pass takes the text between two quotes and keeps it as a key if a colon follows the
  // closing quote directly. Colons inside a time such as 03:04:05 lie between the quotes and do
  // not count. Moving past the closing quote makes the next search meet an opening one; this holds
  // as long as no value contains an escaped quote.
  for (std::size_t at = 0; (at = text->find('"', at)) != std::string::npos;) {
    const std::size_t end = text->find('"', at + 1);
    if (text->compare(end + 1, 1, ":") == 0) keys.push_back(text->substr(at + 1, end - at - 1));
    at = end + 1;
  }
  // The first schema_version belongs to the store and the last to the manifest, where it follows
  // resources. In the same way the first version is the manifest's and the second the entry's.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "manifest", "version", "generated_at", "resources", "a/b",
                                            "id", "category", "display_name", "description", "version", "size_bytes",
                                            "sha256", "url_config", "type", "url", "expires_at", "refresh_endpoint",
                                            "dependencies", "required", "updated_at", "extra", "schema_version"}))
      << *text;
  // An absent refresh endpoint keeps its key and is written as null, unlike the absent fields of a
  // CollectionMetadata, which are left out.
  EXPECT_NE(text->find("\"refresh_endpoint\": null"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"expires_at\": \"2026-01-02T03:04:05.250Z\""), std::string::npos) << *text;
  EXPECT_NE(text->find("\n"), std::string::npos);
}

TEST(ResourceRecords, DeltaRefreshAndStores) {
  // An empty list is accepted, but a missing one is not: all the same, keys that are not known are
  // skipped.
  check_rows<ManifestDelta>({
      {"no removed", R"({"added":[],"updated":[]})", "missing field `removed`"},
      {"unknown key", R"({"added":[],"updated":[],"removed":["a/b"],"since":3})", ""},
  });
  // The check runs for the first two rows only, as the third does not read. A missing expiry and a
  // null one both come out as absent.
  check_rows<UrlRefreshResponse>({
      {"only url", R"({"url":"https://x"})", ""},
      {"expiry null", R"({"url":"https://x","expires_at":null})", ""},
      {"no url", R"({"expires_at":null})", "missing field `url`"},
  }, [](const UrlRefreshResponse& r, const Row&) { EXPECT_FALSE(r.expires_at.has_value()); });
  // The store files must carry a schema_version, while a manifest without one reads as 0. A single
  // state that does not read refuses the whole document, so no partial map is given back.
  check_rows<StatesStore>({
      {"empty states", R"({"schema_version":1,"states":{}})", ""},
      {"no schema version", R"({"states":{}})", "missing field `schema_version`"},
      {"no states", R"({"schema_version":1})", "missing field `states`"},
      {"a bad state fails the file", R"({"schema_version":1,"states":{"a/b":{"state":"pending"}}})",
       "missing field `queued_at`"},
      {"other keys skipped", R"({"schema_version":1,"states":{"a/b":{"state":"available"}},"x":1})", ""},
  });
  // The key x stands after the closed manifest, so it is the store's own level that skips it here.
  check_rows<ManifestStore>({
      {"unknown key", R"({"schema_version":1,"manifest":)" +
                          manifest(R"("version":7,"generated_at":"2026-01-02T03:04:05Z",)") + R"(,"x":true})",
       ""},
      {"no manifest", R"({"schema_version":1})", "missing field `manifest`"},
  });
}

TEST(ResourceRecords, IntegritySidecar) {
  using models::integrity::IntegrityRecord;
  // Has no comma at the end, unlike the head in ManifestReading: a row either adds ,"files" or
  // closes the object at once to leave the list out.
  const std::string head = R"("schema_version":1,"resource_id":"a/b","version":"1","recorded_at":"2026-01-02T03:04:05Z")";
  // Whether a number is whole is judged by how it is written, so 1.0 is refused as a size although
  // its value is 1. Zero is a valid size, and the list of files may be empty but not missing.
  check_rows<IntegrityRecord>({
      {"no files listed", "{" + head + R"(,"files":[]})", ""},
      {"files missing", "{" + head + "}", "missing field `files`"},
      {"recorded_at missing", R"({"schema_version":1,"resource_id":"a/b","version":"1","files":[]})",
       "missing field `recorded_at`"},
      {"size a float", "{" + head + R"(,"files":[{"path":"f","size":1.0,"sha256":"ab"}]})",
       "invalid type: floating point `1.0`, expected u64"},
      {"size zero", "{" + head + R"(,"files":[{"path":"f","size":0,"sha256":"ab"}]})", ""},
      {"file without digest", "{" + head + R"(,"files":[{"path":"f","size":0}]})", "missing field `sha256`"},
  });
}

TEST(ResourceRecords, ResumeRecord) {
  // Holds no etag, filename or url_expires_at, so reading it unchanged shows that these three may
  // be absent.
  const nlohmann::json base = nlohmann::json::parse(
      R"({"resource_key":"a/b","download_url":"https://x","url_type":"cdn","expected_size":4,)"
      R"("expected_checksum":"ab","bytes_downloaded":0,"started_at":"2026-01-02T03:04:05Z",)"
      R"("last_updated_at":"2026-01-02T03:04:05Z","retry_count":0,"dest_dir":"/tmp/x"})");
  // Gives the base document with one key changed. A nullptr removes the key, while the text "null"
  // sets it to a JSON null; the two differ for the reader only where a key is required.
  auto with = [&](const std::string& key, const char* value) {
    nlohmann::json doc = base;
    if (value == nullptr) {
      doc.erase(key);
    } else {
      doc[key] = nlohmann::json::parse(value);
    }
    return doc.dump();
  };
  // These rows have their own loop instead of check_rows because from_slice gives its error as
  // plain text, without the message() and position parts of a json::Result.
  const struct {
    const char* name;
    std::string text;
    std::string error;  // empty: reads
  } rows[] = {
      {"without etag and filename", base.dump(), ""},
      {"with nulls", with("etag", "null"), ""},
      {"filename null", with("filename", "null"), ""},
      {"retry count missing", with("retry_count", nullptr), "missing field `retry_count`"},
      {"server generated kind", with("url_type", R"("server_generated")"),
       "unknown variant `server_generated`, expected `cdn` or `presigned`"},
      {"negative size", with("expected_size", "-1"), "invalid value: integer `-1`, expected u64"},
      {"retry count above 32 bits", with("retry_count", "4294967296"),
       "invalid value: integer `4294967296`, expected u32"},
      {"start not a text", with("started_at", "5"),
       "invalid type: integer `5`, expected an RFC 3339 formatted date and time string"},
      {"expiry not a text", with("url_expires_at", "true"),
       "invalid type: boolean `true`, expected an RFC 3339 formatted date and time string"},
      {"folder not a text", with("dest_dir", "1"), "invalid type: integer `1`, expected path string"},
      {"size a float", with("bytes_downloaded", "1.5"), "invalid type: floating point `1.5`, expected u64"},
      {"key not a text", with("resource_key", "[1]"), "invalid type: sequence, expected a string"},
      {"etag not a text", with("etag", "{}"), "invalid type: map, expected a string"},
  };
  // An array is refused as a whole here, whereas a ResourceMetadata can be read from one.
  EXPECT_EQ(download::ResumeMetadata::from_slice("[]").error(), "invalid type: sequence, expected struct ResumeMetadata");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto read = download::ResumeMetadata::from_slice(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(read.has_value()) << read.error();
      if (read) {
        // Holds for each row that reads: the keys are either missing or null in all of them.
        EXPECT_FALSE(read->etag.has_value());
        EXPECT_FALSE(read->filename.has_value());
      }
    } else {
      EXPECT_FALSE(read.has_value());
      if (!read) {
        // Only the beginning is compared, so the error may say more after the expected words. If
        // it is shorter than expected, substr gives all of it and the comparison fails.
        EXPECT_EQ(read.error().substr(0, row.error.size()), row.error);
      }
    }
  }
}

}  // namespace
}  // namespace kavrel::resources
