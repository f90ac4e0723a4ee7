// The studio-preset sync records: the local sidecar file and the server's
// document in a reply and in a conflict reply.

#include <gtest/gtest.h>

#include "client/records/studio_remote.h"
#include "client/records/studio_sync.h"

namespace json = kavrel::json;
using kavrel::client::Conflict;
using kavrel::client::RemoteDoc;
using kavrel::client::StudioSyncSidecar;

namespace {

TEST(StudioSidecarJson, ReadsWithDefaultsOrFailsAsAWhole) {
  struct Case {
    const char* text;
    StudioSyncSidecar expected;
    const char* error;  // "" when it reads
  };
  const Case cases[] = {
      {R"({"user_id":"u1","version":4,"dirty":true,"dirty_for":"u1","presets_for":"u2"})", {"u1", 4, true, "u1", "u2"}, ""},
      {R"({"user_id":"u1"})", {"u1", 0, false, "", ""}, ""},
      {R"({})", {}, ""},
      {R"({"presets_for":"a","extra":{"x":1},"version":18446744073709551615})", {"", UINT64_MAX, false, "", "a"}, ""},
      {R"({"dirty":"yes"})", {}, "invalid type: string \"yes\", expected a boolean"},
      {R"({"version":-1})", {}, "invalid value: integer `-1`, expected u64"},
      {R"({"version":18446744073709551616})", {}, "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"version":"3"})", {}, "invalid type: string \"3\", expected u64"},
      {R"({"user_id":null})", {}, "invalid type: null, expected a string"},
      {R"({"user_id":"a","user_id":"b"})", {}, "duplicate field `user_id`"},
      {R"({"version":NaN})", {}, "*"},
      {R"({"user_id":"u1","ver)", {}, "*"},
      {R"("u1")", {}, "invalid type: string \"u1\", expected struct Sidecar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = json::from_text<StudioSyncSidecar>(c.text);
    if (*c.error == '\0') {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, c.expected);
    } else {
      ASSERT_FALSE(r);
      if (std::string_view(c.error) != "*") {
        EXPECT_EQ(r.error().message, c.error);
      }
      EXPECT_TRUE(r.error().has_position());
    }
  }
}

TEST(StudioSidecarJson, FileTextHasSortedKeysWhateverTheMemberOrder) {
  const StudioSyncSidecar s{"u1", 7, true, "u1", "u2"};
  EXPECT_EQ(kavrel::client::sidecar_file_text(s),
            "{\n  \"dirty\": true,\n  \"dirty_for\": \"u1\",\n  \"presets_for\": \"u2\",\n  \"user_id\": \"u1\",\n"
            "  \"version\": 7\n}");
  EXPECT_EQ(*json::from_text<StudioSyncSidecar>(kavrel::client::sidecar_file_text(s)), s);
  // A machine that never synced still writes every key.
  EXPECT_EQ(kavrel::client::sidecar_file_text({}),
            "{\n  \"dirty\": false,\n  \"dirty_for\": \"\",\n  \"presets_for\": \"\",\n  \"user_id\": \"\",\n"
            "  \"version\": 0\n}");
}

TEST(StudioRemoteJson, DocumentAndConflictBodies) {
  struct Case {
    const char* text;
    bool conflict;  // read as the body of a conflict reply
    const char* error;  // "" when it reads
    std::uint64_t version = 0;
    const char* data = "";
  };
  const Case cases[] = {
      {R"({"version":3,"data":{}})", false, "", 3, "{}"},
      {R"({"data":null,"version":0,"note":"x"})", false, "", 0, "null"},
      {R"({"version":3})", false, "missing field `data`"},
      {R"({"data":{}})", false, "missing field `version`"},
      {R"({"version":-2,"data":1})", false, "invalid value: integer `-2`, expected u64"},
      {R"({"version":1.5,"data":1})", false, "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":1,"data":1,"data":2})", false, "duplicate field `data`"},
      {R"({"detail":{"current":{"version":4,"data":[1,{"a":2}]}}})", true, "", 4, R"([1,{"a":2}])"},
      {R"({"detail":{"version":4,"data":{}}})", true, "missing field `current`"},
      {R"({"detail":null})", true, "invalid type: null, expected struct ConflictDetail"},
      {R"({"message":"stale"})", true, "missing field `detail`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    json::Result<RemoteDoc> doc = std::unexpected(json::Error{});
    if (c.conflict) {
      auto body = json::from_text<Conflict>(c.text);
      if (body) doc = body->detail.current;
      else doc = std::unexpected(body.error());
    } else {
      doc = json::from_text<RemoteDoc>(c.text);
    }
    if (*c.error == '\0') {
      ASSERT_TRUE(doc) << doc.error().text();
      EXPECT_EQ(doc->version, c.version);
      EXPECT_EQ(doc->data, nlohmann::json::parse(c.data));
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message, c.error);
    }
  }
}

}  // namespace
