// The manifest records as the service sends them and the store keeps them:
// defaults of the optional members, refusal of the whole document on one bad
// entry, the "type" tag of a download address anywhere in its object, and
// timestamps turned into UTC.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/records/resource_manifest.h"

namespace kavrel::resources {
namespace {

// A valid entry that the tests below edit as text, so its spacing and line breaks matter: a
// replacement has to match them exactly. It leaves out dependencies, required and extra, puts
// "type" after "url", and gives its time with a +02:00 offset.
constexpr std::string_view kEntry = R"({
  "id": "asr/zipformer-en", "category": "asr", "display_name": "English", "description": "d",
  "version": "1.2.0", "size_bytes": 42, "sha256": "ab",
  "url_config": {"url": "https://cdn.kavrel.test/a.zip", "type": "cdn"},
  "updated_at": "2026-03-01T12:00:00+02:00"
})";

// Puts one entry under a fixed key in an otherwise valid manifest, so a refusal can only come from
// the entry. schema_version is left out on purpose of the default check.
std::string manifest_with(std::string_view entry) {
  return std::string(R"({"version": 3, "generated_at": "2026-03-01T00:00:00Z", "resources": {"asr/zipformer-en": )") +
         std::string(entry) + "}}";
}

TEST(ManifestRecords, OptionalMembersTakeTheirDefaultsAndAreWrittenBack) {
  auto manifest = json::from_text<ResourceManifest>(manifest_with(kEntry));
  ASSERT_TRUE(manifest) << manifest.error().text();
  // A missing schema_version reads as 0, unlike ResourceManifest::empty(), which sets 1.
  EXPECT_EQ(manifest->schema_version, 0u);
  const ResourceMetadata& e = manifest->resources.at("asr/zipformer-en");
  EXPECT_TRUE(e.dependencies.empty());
  EXPECT_FALSE(e.required);
  EXPECT_TRUE(e.extra.empty());
  EXPECT_EQ(std::get<CdnUrl>(e.url_config).url, "https://cdn.kavrel.test/a.zip");
  // 12:00 at +02:00 is 10:00 UTC, and the offset itself is not kept.
  EXPECT_EQ(json::format_rfc3339(e.updated_at), "2026-03-01T10:00:00Z");
  const std::string text = json::to_text(e).value();
  // Compares the whole text, so member order is fixed too: "type" comes first in url_config
  // although it was read last, and the defaults are written out.
  EXPECT_EQ(text,
            R"({"id":"asr/zipformer-en","category":"asr","display_name":"English","description":"d","version":"1.2.0",)"
            R"("size_bytes":42,"sha256":"ab","url_config":{"type":"cdn","url":"https://cdn.kavrel.test/a.zip"},)"
            R"("dependencies":[],"required":false,"updated_at":"2026-03-01T10:00:00Z","extra":{}})");
  // What is written must read back equal, defaults included.
  auto again = json::from_text<ResourceManifest>(json::to_text(*manifest).value());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *manifest);
}

TEST(ManifestRecords, ExtraMembersSurviveAndUnknownOnesAreDropped) {
  std::string entry(kEntry);
  // Position 1 is just after the opening brace; the trailing comma and space keep the object valid
  // before "id".
  entry.insert(1, R"("extra": {"arch": "x64", "n": [1, 2]}, "later_member": true, )");
  auto e = json::from_text<ResourceMetadata>(entry);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->extra.at("arch").get(), "x64");
  const std::string text = json::to_text(*e).value();
  // The nested value survives, but without the spaces it was sent with.
  EXPECT_NE(text.find(R"("extra":{"arch":"x64","n":[1,2]})"), std::string::npos) << text;
  // An unknown member is no error; it is just not written back.
  EXPECT_EQ(text.find("later_member"), std::string::npos);
}

TEST(ManifestRecords, OneBadEntryRefusesTheWholeManifest) {
  // Changes the first match in a fresh copy of kEntry. The text must occur there: otherwise find
  // gives npos and replace throws std::out_of_range.
  auto replace = [](std::string from, std::string to) {
    std::string e(kEntry);
    e.replace(e.find(from), from.size(), to);
    return e;
  };
  // Each case breaks one thing only. Names are matched exactly, so "CDN" is not "cdn". Where a
  // member is removed, its leading comma goes with it, and for updated_at the line break as well;
  // otherwise the JSON itself would be broken and the case would prove nothing about the missing
  // member.
  const std::pair<std::string, std::string> cases[] = {
      {"category Speech", replace(R"("category": "asr")", R"("category": "Speech")")},
      {"category voice-profile", replace(R"("category": "asr")", R"("category": "voice-profile")")},
      {"type CDN", replace(R"("type": "cdn")", R"("type": "CDN")")},
      {"no type", replace(R"(, "type": "cdn")", "")},
      {"negative size", replace(R"("size_bytes": 42)", R"("size_bytes": -1)")},
      {"fractional size", replace(R"("size_bytes": 42)", R"("size_bytes": 4.5)")},
      {"duplicate member", replace(R"("sha256": "ab")", R"("sha256": "ab", "sha256": "cd")")},
      {"missing updated_at", replace(R"(,
  "updated_at": "2026-03-01T12:00:00+02:00")", "")},
      {"bad timestamp", replace("2026-03-01T12:00:00+02:00", "March 1st")},
  };
  for (const auto& [what, entry] : cases) {
    EXPECT_FALSE(json::from_text<ResourceManifest>(manifest_with(entry))) << what;
  }
  // Each document lacks one of version, generated_at and resources, so all three are required.
  for (std::string_view missing : {R"({"generated_at": "2026-03-01T00:00:00Z", "resources": {}})",
                                   R"({"version": 1, "resources": {}})", R"({"version": 1, "generated_at": "2026-03-01T00:00:00Z"})"})
    EXPECT_FALSE(json::from_text<ResourceManifest>(missing)) << missing;
}

TEST(ManifestRecords, DownloadAddressVariants) {
  // The tag comes last here, so the variant cannot be picked while reading the members in order.
  auto presigned = json::from_text<UrlConfig>(R"({"url": "u", "expires_at": "2026-03-01T00:00:00Z", "type": "presigned"})");
  ASSERT_TRUE(presigned) << presigned.error().text();
  EXPECT_FALSE(std::get<PresignedUrl>(*presigned).refresh_endpoint);
  EXPECT_EQ(json::to_text(*presigned).value(),
            R"({"type":"presigned","url":"u","expires_at":"2026-03-01T00:00:00Z","refresh_endpoint":null})");
  // expires_at is required for a presigned address, while refresh_endpoint may be missing and is
  // written as null.
  EXPECT_FALSE(json::from_text<UrlConfig>(R"({"type": "presigned", "url": "u"})"));
  // A member that belongs to another variant does not cause a refusal.
  auto generated = json::from_text<UrlConfig>(R"({"type": "server_generated", "endpoint": "/x", "url": "ignored"})");
  ASSERT_TRUE(generated);
  EXPECT_EQ(std::get<ServerGeneratedUrl>(*generated).endpoint, "/x");
}

TEST(ManifestRecords, Companions) {
  auto refresh = json::from_text<UrlRefreshResponse>(R"({"url": "u", "expires_at": null})");
  ASSERT_TRUE(refresh);
  EXPECT_FALSE(refresh->expires_at);
  // A missing expires_at means the same as null here, unlike in PresignedUrl.
  EXPECT_FALSE(json::from_text<UrlRefreshResponse>(R"({"url": "u"})")->expires_at);
  EXPECT_EQ(json::from_text<UrlKind>(R"("presigned")").value(), UrlKind::Presigned);
  // UrlKind does not know this tag although UrlConfig reads it, so the two sets of names are not
  // interchangeable.
  EXPECT_FALSE(json::from_text<UrlKind>(R"("server_generated")"));
  // The delta lacks "removed"; a list with nothing in it must still be sent.
  EXPECT_FALSE(json::from_text<ManifestDelta>(R"({"added": [], "updated": []})"));
  auto files = read_asset_files(R"({"z.onnx": {"bytes": 1, "sha256": "a"}, "a.onnx": {"bytes": 2, "sha256": "b"}})");
  ASSERT_TRUE(files);
  // The files come out in name order, not in the order of the document, where z.onnx is first.
  EXPECT_EQ(files->begin()->first, "a.onnx");
  const ResourceManifest empty = ResourceManifest::empty();
  EXPECT_EQ(empty.version, 1u);
  EXPECT_EQ(empty.schema_version, 1u);
  EXPECT_TRUE(empty.resources.empty());
}

TEST(ManifestRecords, CategoryFoldersAndNames) {
  // Folder names are plural with underscores, so they cannot stand in for the category names used
  // in the JSON, such as "asr".
  EXPECT_EQ(category_folder(ResourceCategory::Hotword), "hotwords");
  EXPECT_EQ(category_folder(ResourceCategory::Segmenter), "segmenters");
  EXPECT_EQ(category_folder(ResourceCategory::VoiceProfile), "voice_profiles");
  EXPECT_EQ(category_display_name(ResourceCategory::Asr), "Speech Recognition");
  EXPECT_EQ(category_display_name(ResourceCategory::Rnnlm), "Language Model");
}

}  // namespace
}  // namespace kavrel::resources
