// The driver signature verdict: "reason" first, the case's member after it,
// null for what is unknown; read back from its text, and refused for a reason
// that is none of the six.

#include "core/contract/driver_signature.h"

#include "core/contract/auto_ocr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavrel::ops {
namespace {

namespace ds = driver_signature;

TEST(DriverSignature, WrittenReasonFirstAndReadBack) {
  struct Case {
    DriverSignatureStatus status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {ds::NoPackage{}, R"({"reason":"no_package"})"},
      {ds::ForeignPackage{"VB-Audio Cable 4.1"}, R"({"reason":"foreign_package","detail":"VB-Audio Cable 4.1"})"},
      {ds::NotMicrosoftSigned{}, R"({"reason":"not_microsoft_signed","signer":null})"},
      {ds::NotMicrosoftSigned{"Kavrel Ltd"}, R"({"reason":"not_microsoft_signed","signer":"Kavrel Ltd"})"},
      {ds::TestSigningOff{}, R"({"reason":"test_signing_off","secure_boot":null})"},
      {ds::TestSigningOff{true}, R"({"reason":"test_signing_off","secure_boot":true})"},
      {ds::Unsigned{}, R"({"reason":"unsigned"})"},
      {ds::InvalidSignature{"digest mismatch"}, R"({"reason":"invalid_signature","detail":"digest mismatch"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto text = json::to_text(c.status);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.text);
    auto back = json::from_text<DriverSignatureStatus>(c.text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.status);
  }
  auto unknown = json::from_text<DriverSignatureStatus>(R"({"reason":"revoked"})");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("`no_package`, `foreign_package`, `not_microsoft_signed`, "
                                         "`test_signing_off`, `unsigned`, `invalid_signature`"),
            std::string::npos)
      << unknown.error().message;
}

// The words of the host's frame answers: as a string or a one-key object of null, exact case.
TEST(FrameWords, StringOrSingleNullMember) {
  EXPECT_EQ(json::from_text<HostFrameStatus>(R"("ok")").value(), HostFrameStatus::Ok);
  EXPECT_EQ(json::from_text<HostFrameStatus>(R"({"ok":null})").value(), HostFrameStatus::Ok);
  EXPECT_EQ(json::from_text<FrameFormat>(R"({"rgb8":null})").value(), FrameFormat::Rgb8);
  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"("OK")", "unknown variant `OK`, expected one of `ok`, `unchanged`, `occluded`, `unavailable`, `no_frame`, `gone`"},
           {R"({"ok":1})", "invalid type: integer `1`, expected unit"},
           {R"({"ok":null,"gone":null})", "invalid value: map, expected map with a single key"},
       }) {
    auto read = json::from_text<HostFrameStatus>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
  }
  auto rgba = json::from_text<FrameFormat>(R"("rgba8")");
  ASSERT_FALSE(rgba);
  EXPECT_NE(rgba.error().message.find("unknown variant `rgba8`, expected `bgra8` or `rgb8`"), std::string::npos);
}

}  // namespace
}  // namespace kavrel::ops
