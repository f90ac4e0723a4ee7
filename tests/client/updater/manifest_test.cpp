// The update feed's manifest: reading it, the version order and the decision
// against the running version, the seen release sequence, the platform and
// the model bundle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/updater/manifest.h"
#include "tests/support/common/captured_log.h"

namespace upd = kavrel::client::updater;
using kavrel::client::InstallRecord;
using kavrel::testing::CapturedLog;
using Kind = upd::Decision::Kind;

namespace {

upd::UpdateManifest manifest(std::string version, std::uint64_t seq = 7) {
  upd::UpdateManifest m;
  m.version = std::move(version);
  m.release_seq = seq;
  m.platforms[upd::platform_key()] = {"sig", "https://updates.example/p.tar"};
  return m;
}

InstallRecord seen(std::uint64_t last_seen) {
  InstallRecord r;
  r.last_seen_seq = last_seen;
  return r;
}

auto decide(const upd::UpdateManifest& m, std::string_view running = "0.19.2", std::uint64_t last_seen = 0,
            bool still_serving = false) {
  return m.decide(running, seen(last_seen), upd::platform_key(), still_serving);
}

TEST(UpdateVersion, ParsesOnlyThreeNumbersWithAnOptionalPreRelease) {
  struct Case {
    const char* text;
    bool parses;
  };
  for (const Case& c : std::vector<Case>{{"1.2.3", true},
                                         {"v1.2.3", true},
                                         {"vv1.2.3", true},
                                         {"+1.2.+3", true},
                                         {"1.2.3-", true},
                                         {"1.2.3-rc.1+b-2", true},
                                         {"V1.2.3", false},
                                         {"1.2", false},
                                         {"1.2.3.4", false},
                                         {"1.2.3+build", false},
                                         {"1..3", false},
                                         {"1.2.+", false},
                                         {"1.2.18446744073709551616", false},
                                         {"", false}}) {
    EXPECT_EQ(upd::parse_version(c.text).has_value(), c.parses) << c.text;
  }
  EXPECT_EQ(*upd::parse_version("vv1.2.3"), *upd::parse_version("1.2.3"));
  EXPECT_EQ(upd::parse_version("1.2.3-")->pre, "");
}

TEST(UpdateVersion, OrdersReleasesAfterTheirPreReleases) {
  const std::vector<const char*> ascending = {
      "0.9.99",       "1.0.0-",       "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",          "1.0.1",            "1.10.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(*upd::parse_version(ascending[i]), *upd::parse_version(ascending[i + 1]))
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_EQ(*upd::parse_version("1.0.0-rc.01"), *upd::parse_version("1.0.0-rc.1"));
  EXPECT_LT(*upd::parse_version("1.0.0-rc"), *upd::parse_version("1.0.0-rc."));  // shorter list first
}

TEST(UpdateManifestReading, RequiresVersionAndPlatformsAndRefusesRepeatsAndWrongTypes) {
  const auto full = upd::parse_manifest(R"({"version":"0.20.0","release_seq":12,"notes":null,"extra":1,
      "platforms":{"linux-x86_64":{"signature":"s","url":"https://u/p"}}})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->release_seq, 12u);
  EXPECT_FALSE(full->notes);
  EXPECT_FALSE(full->force_update);
  EXPECT_FALSE(full->slim);

  struct Case {
    const char* text;
    const char* error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"platforms":{}})", "missing field `version`"},
           {R"({"version":"1.0.0"})", "missing field `platforms`"},
           {R"({"version":"1.0.0","version":"2.0.0","platforms":{}})", "duplicate field `version`"},
           {R"({"version":"1.0.0","release_seq":"5","platforms":{}})", "invalid type"},
           {R"({"version":"1.0.0","platforms":{"x":{"url":"u"}}})", "missing field `signature`"}}) {
    const auto read = upd::parse_manifest(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

TEST(UpdateManifestDecision, FollowsTheRulesInTheirOrder) {
  auto slim = manifest("0.20.0");
  slim.slim = true;
  auto forced = manifest("0.20.0");
  forced.force_update = true;
  auto same_forced = manifest("0.19.2");
  same_forced.force_update = true;
  auto no_payload = manifest("0.20.0");
  no_payload.platforms.clear();
  no_payload.platforms["darwin-aarch64"] = {"s", "https://u/p"};
  auto bad_version_no_payload = manifest("latest");
  bad_version_no_payload.platforms.clear();
  auto minimum = manifest("0.21.0");
  minimum.min_supported_version = "0.20.0";
  auto junk_minimum = manifest("0.19.2");
  junk_minimum.min_supported_version = "not-a-version";
  auto old_slim = manifest("0.19.0", 0);
  old_slim.slim = true;

  struct Case {
    const char* what;
    upd::UpdateManifest m;
    std::uint64_t last_seen;
    bool still_serving;
    std::string expected;  // decision kind, or the reason's debug form
  };
  const std::vector<Case> cases = {
      {"newer", manifest("0.20.0"), 0, false, "Update"},
      {"newer and forced", forced, 0, false, "Update+force"},
      {"same version ignores force", same_forced, 0, false, "NoUpdate"},
      {"older", manifest("0.19.1"), 0, false, "NoUpdate"},
      {"seq equal to last seen passes", manifest("0.20.0", 5), 5, false, "Update"},
      {"seq below last seen", manifest("0.20.0", 5), 6, false, "StaleSequence { manifest: 5, last_seen: 6 }"},
      {"newer with seq 0", manifest("0.20.0", 0), 0, false, "StaleSequence { manifest: 0, last_seen: 0 }"},
      {"older with seq 0 is not stale", manifest("0.19.0", 0), 9, false, "NoUpdate"},
      {"wrong platform", no_payload, 0, false, "NoPlatformPayload(\"" + upd::platform_key() + "\")"},
      {"version checked before platform", bad_version_no_payload, 0, false, "MalformedVersion(\"latest\")"},
      {"slim while the bundle serves", slim, 0, true, "SlimBeforeMigration"},
      {"slim once migrated", slim, 0, false, "Update"},
      {"slim refused even when not newer", old_slim, 0, true, "SlimBeforeMigration"},
      {"below minimum wins over update", minimum, 0, false, "BelowMinimum"},
      {"unparsable minimum ignored", junk_minimum, 0, false, "NoUpdate"},
  };
  for (const Case& c : cases) {
    const auto d = decide(c.m, "0.19.2", c.last_seen, c.still_serving);
    std::string got;
    if (!d) {
      got = d.error().debug();
    } else {
      got = d->kind == Kind::Update ? (d->force_update ? "Update+force" : "Update")
            : d->kind == Kind::NoUpdate ? "NoUpdate"
                                        : "BelowMinimum";
    }
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(UpdateManifestDecision, AnUnreadableRunningVersionIsRefusedWithAWarning) {
  CapturedLog log(kavrel::log::Level::warn);
  const auto d = decide(manifest("0.20.0"), "dev-build");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "manifest version dev-build is not valid semver");
  EXPECT_EQ(d.error().error_code(), "manifest_invalid");
  EXPECT_TRUE(log.contains("could not parse current version current_version=dev-build"));
}

TEST(UpdateManifestDecision, ReasonsHaveTheirTextsAndCodes) {
  struct Case {
    upd::RejectReason reason;
    const char* text;
    const char* code;
  };
  for (const Case& c : std::vector<Case>{
           {{upd::StaleSequence{5, 6}}, "manifest release_seq 5 is zero or older than last_seen 6", "stale_sequence"},
           {{upd::MalformedVersion{"x"}}, "manifest version x is not valid semver", "manifest_invalid"},
           {{upd::NoPlatformPayload{"linux-x86_64"}}, "no payload for platform linux-x86_64", "no_platform_payload"},
           {{upd::SlimBeforeMigration{}},
            "slim manifest received while the installer bundle is still the serving model copy",
            "slim_before_migration"}}) {
    EXPECT_EQ(c.reason.text(), c.text);
    EXPECT_EQ(c.reason.error_code(), c.code);
  }
}

}  // namespace
