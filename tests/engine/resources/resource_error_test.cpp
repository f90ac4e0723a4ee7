// The shown texts of the resource errors and how an acquisition turns a
// resource error into its own.

#include <gtest/gtest.h>

#include "engine/resources/resource_error.h"

namespace kavrel::resources {
namespace {

using RE = ResourceError;

// Builds errors through their factory functions and compares the results with literal values, so
// no engine, network or disk is involved. The first two tests look at ResourceError alone, its
// text and its retry flag; the last passes such errors through AcquireError::from_resource_error
// and checks the kind and text that come out. The tests share no state and can run in any order.
TEST(ResourceError, ShownTexts) {
  const std::pair<RE, std::string> cases[] = {
      {RE::server(503, "busy"), "Server error: 503 - busy"},
      {RE::server(404, ""), "Server error: 404 - "},
      {RE::timeout(30), "Request timed out after 30 seconds"},
      {RE::circular_dependency({"a/x", "b/y"}), R"(Circular dependency detected: ["a/x", "b/y"])"},
      {RE::unmet_dependencies("a/x", {}), "Unmet dependencies for a/x: []"},
      {RE::unmet_dependencies("a/x", {R"(q"\)"}), R"(Unmet dependencies for a/x: ["q\"\\"])"},
      {RE::insufficient_disk_space(1048576, 0), "Insufficient disk space: need 1048576 bytes, have 0"},
      {RE::incompatible_manifest_version(2, 1), "Incompatible manifest version: got 2, expected 1"},
      {RE::invalid_state("a/x", "Ready", "Available"), "Invalid resource state: a/x is Ready, expected Available"},
      {RE::checksum_mismatch("a/x", "aa", "bb"), "Checksum mismatch for a/x: expected aa, got bb"},
      {RE::invalid_resource_id("../x"), "Invalid resource ID (potential path traversal): ../x"},
      {RE::not_initialized(), "ResourceManager not initialized"},
      {RE::manifest_not_available(), "Manifest not available"},
      {RE::storage("Failed to persist file: x"), "Storage error: Failed to persist file: x"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(ResourceError, RetryableKinds) {
  EXPECT_TRUE(RE::network("reset").is_retryable());
  EXPECT_TRUE(RE::offline().is_retryable());
  EXPECT_TRUE(RE::url_expired("a/x").is_retryable());
  EXPECT_TRUE(RE::server(500, "").is_retryable());
  // A server error's status decides: 500 may be retried, 429 may not.
  EXPECT_FALSE(RE::server(429, "").is_retryable());
  EXPECT_FALSE(RE::manifest_parse("x").is_retryable());
}

TEST(AcquireError, FromResourceError) {
  // The id given by the caller wins over the one inside the error, so the text names a/x and not
  // b/other.
  EXPECT_EQ(AcquireError::from_resource_error("a/x", RE::not_found("b/other")).text,
            "Resource a/x not found in manifest");
  EXPECT_EQ(AcquireError::from_resource_error("a/x", RE::not_found("b/other")).kind,
            AcquireError::Kind::NotFoundInManifest);
  EXPECT_EQ(AcquireError::from_resource_error("a/x", RE::not_initialized()).kind, AcquireError::Kind::NotInitialized);
  EXPECT_EQ(AcquireError::from_resource_error("a/x", RE::manifest_not_available()).text, "Manifest not available");
  // An error with no acquisition kind of its own becomes Kind::Resource, its full text kept behind
  // the "Resource <id>: " prefix.
  const auto other = AcquireError::from_resource_error("a/..x", RE::invalid_resource_id("a/..x"));
  EXPECT_EQ(other.kind, AcquireError::Kind::Resource);
  EXPECT_EQ(other.text, "Resource a/..x: Invalid resource ID (potential path traversal): a/..x");
  EXPECT_EQ(AcquireError::download_failed("a/x", "gone", false).text, "Resource a/x download failed: gone (recoverable=false)");
  EXPECT_EQ(AcquireError::timeout("a/x", 30, "Downloading 5%").text,
            "Timeout waiting for resource a/x (30s without progress, state Downloading 5%)");
}

}  // namespace
}  // namespace kavrel::resources
