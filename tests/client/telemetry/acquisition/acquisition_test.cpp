// The recording side of acquisition telemetry: the rules that turn sign-in
// errors, categories, markers and the locale into the fixed tokens events
// carry, the front end's property filter, and the once-per-installation
// first launch with its stamp.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/telemetry/acquisition/acquisition.h"
#include "client/telemetry/update_events/queue.h"
#include "core/fs/read_file.h"
#include "tests/support/common/temp_dir.h"

namespace acq = kavrel::client::acquisition;
namespace stdfs = std::filesystem;
using nlohmann::json;

namespace {

// 26 characters in upper case, the form in which parse_marker hands an id back.
constexpr const char* kAcqValidId = "01HZY3K8Q9V2B7N4M6P0R5S1TX";

// The file is closed when the statement ends, so the code under test can read it at once.
void acq_write_text(const stdfs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Reads the queue from disk, not from the module, so the tests see what was really stored. A file
// that cannot be read or is not JSON throws and fails the test.
std::vector<json> acq_pending_events(const stdfs::path& queue_dir) {
  std::vector<json> out;
  for (const auto& f : kavrel::client::update_events::queue::list_queue_dir(queue_dir / "pending"))
    out.push_back(json::parse(kavrel::fs::read_file(f, 1 << 20).value()));
  return out;
}

// Sets or clears the three locale variables for one case.
void acq_set_locale_env(const char* all, const char* messages, const char* lang) {
  // A null pointer removes the variable instead of setting it to "", because an empty value counts
  // as set when the locale is looked up. Earlier values are not restored; callers clear all three
  // when they are done.
  const auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  put("LC_ALL", all);
  put("LC_MESSAGES", messages);
  put("LANG", lang);
}

}  // namespace

TEST(AcquisitionRules, LoginErrorsFallIntoTheirCategories) {
  // A leading code is matched in any letter case and decides before the colon. After "returned" a
  // number is read as a status, even with a plus sign: +429 gives rate_limited. 70000 is no HTTP
  // status, and that text still ends at rate_limited.
  const std::pair<const char*, const char*> cases[] = {
      {"invalid_credentials: wrong password", "bad_credentials"},
      {"ACCOUNT_INACTIVE: disabled", "bad_credentials"},
      {"rate_limited: slow down", "rate_limited"},
      {"service_unavailable: Server returned 502", "server_error"},
      {"login returned 403 account not verified", "unverified"},
      {"login returned 401", "bad_credentials"},
      {"login returned +429", "rate_limited"},
      {"login returned 503", "server_error"},
      // A word with a trailing colon is no number: on to the keywords, none of which match.
      {"login returned 401: nope", "other"},
      {"login returned 70000 too many", "rate_limited"},
      {"Network error: connection refused", "network"},
      {"request timed out", "network"},
      {"502 Bad Gateway", "server_error"},
      {"something odd", "other"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(acq::categorize_login_error(text), want) << text;
}

TEST(AcquisitionRules, CategoriesAreSanitisedToTokens) {
  // Letters become lower case and other characters "_": the two spaces and the "!" of the first
  // text give three underscores. A result without anything but underscores becomes "other", while
  // "_x_" stays whole, and 70 characters are cut to 64.
  const std::pair<std::string, std::string> cases[] = {
      {"Token Refresh Failed!", "token_refresh_failed_"},
      {"___", "other"},
      {"", "other"},
      {"caf\xC3\xA9", "caf_"},  // one "_" per non-ASCII character, not per byte
      {std::string(70, 'a'), std::string(64, 'a')},
      {"_x_", "_x_"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(acq::sanitize_category(text), want) << text;
}

TEST(AcquisitionRules, ProvidersOfAuthorizePaths) {
  // The provider is the part after "auth", found in any letter case, behind any of these prefixes
  // and with or without something following it.
  EXPECT_EQ(acq::provider_from_authorize_path("/api/v1/Auth/Google/authorize"), "google");
  EXPECT_EQ(acq::provider_from_authorize_path("/auth/steam/start"), "steam");
  EXPECT_EQ(acq::provider_from_authorize_path("/auth/discord/"), "discord");
  EXPECT_EQ(acq::provider_from_authorize_path("/auth/other"), "other");
}

TEST(AcquisitionRules, TheMarkerNeedsAValidDownloadId) {
  struct Case {
    std::string text;
    std::optional<std::string> id;  // none: no marker at all
  };
  // Spaces around the id are trimmed and its letters raised to upper case, and even two byte order
  // marks in front are skipped. The parse is strict otherwise: a key given twice or text behind
  // the object rejects the whole marker, although a valid id is in it.
  const Case cases[] = {
      {std::string(R"({"download_id": "  01hzy3k8q9v2b7n4m6p0r5s1tx ", "opened_at": "t0"})"), kAcqValidId},
      {"\xEF\xBB\xBF\xEF\xBB\xBF" + std::string(R"({"download_id": ")") + kAcqValidId + "\"}", kAcqValidId},
      {R"({"download_id": "01HZY3K8Q9V2B7N4M6P0R5S1T"})", std::nullopt},    // 25 characters
      {R"({"download_id": "01HZY3K8Q9V2B7N4M6P0R5S1TXX"})", std::nullopt},  // 27
      {R"({"download_id": "01HZY3K8Q9V2B7N4M6P0R5S1TI"})", std::nullopt},   // an I
      {R"({"installer_version": "1.2", "opened_at": "t0"})", std::nullopt}, // no id
      {R"({"download_id": null})", std::nullopt},
      {std::string(R"({"download_id": ")") + kAcqValidId + R"(", "download_id": "x"})", std::nullopt},
      {std::string(R"({"download_id": ")") + kAcqValidId + R"("} trailing)", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto marker = acq::parse_marker(c.text);
    // An ASSERT, so a marker that is there against expectation, or missing, ends the test before
    // its id is compared.
    ASSERT_EQ(marker.has_value(), c.id.has_value()) << c.text;
    if (marker) {
      EXPECT_EQ(marker->download_id, c.id);
    }
  }
  // The other members are kept as written: "t0" is no date and still comes through.
  const auto kept = acq::parse_marker(std::string(R"({"download_id": ")") + kAcqValidId + R"(", "opened_at": "t0"})");
  EXPECT_EQ(kept->opened_at, "t0");
}

TEST(AcquisitionRules, LocaleComesFromTheFirstVariableSet) {
  struct Case {
    const char *all, *messages, *lang;
    std::optional<std::string> want;
  };
  // The order is LC_ALL, LC_MESSAGES, LANG, and the first one set decides even if it yields
  // nothing. The encoding after the dot is dropped and "_" becomes "-", so de_DE.UTF-8 gives
  // de-DE; "C" and "POSIX" name no language.
  const Case cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
      {nullptr, "C", "de_DE.UTF-8", std::nullopt},  // LC_MESSAGES stops the search
      {"", "fr_FR.UTF-8", nullptr, std::nullopt},   // empty counts as set
      {"pt_BR", nullptr, nullptr, "pt-BR"},
      {nullptr, nullptr, "POSIX", std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // All three are set or cleared for each case, so nothing carries over from the one before.
    acq_set_locale_env(c.all, c.messages, c.lang);
    EXPECT_EQ(acq::system_locale(), c.want) << (c.lang ? c.lang : "-");
  }
  acq_set_locale_env(nullptr, nullptr, nullptr);
}

TEST(AcquisitionRules, TheFrontEndsPropertiesAreCutDown) {
  // "register" is no accepted mode and "Email" with a capital no accepted method, so both are
  // dropped, as is the unknown key "email". The error category is free text and is turned into a
  // token instead of being dropped.
  EXPECT_EQ(acq::filter_auth_properties(json{{"auth_mode", "register"},
                                             {"auth_method", "Email"},
                                             {"error_category", "Token Expired"},
                                             {"email", "someone@example.org"}}),
            json({{"error_category", "token_expired"}}));
  EXPECT_EQ(acq::filter_auth_properties(json{{"auth_mode", "signup"}, {"auth_method", "steam"}}),
            json({{"auth_mode", "signup"}, {"auth_method", "steam"}}));
  // Anything that is not an object counts as no properties, the same as an absent value.
  for (const json& odd : {json::array({1}), json("login"), json(nullptr)})
    EXPECT_EQ(acq::filter_auth_properties(odd), json::object()) << odd.dump();
  EXPECT_EQ(acq::filter_auth_properties(std::nullopt), json::object());
}

// The module state is process-wide: one test drives it through its life.
TEST(AcquisitionRecording, SwitchFirstLaunchAndFunnel) {
  auto tmp = kavrel::testing::TempDir::create("acq-record-").value();
  const stdfs::path queue_dir = tmp.path() / "acquisition";

  // Before init nothing is recorded.
  EXPECT_FALSE(acq::record_event("auth_viewed", std::nullopt, json::object()));

  acq::AcquisitionConfig config;
  config.queue_dir = queue_dir;
  // The configuration takes the hashed id, and the events are expected to carry exactly that, not
  // the id of the install record.
  config.install_id_hash = acq::acquisition_install_id("7c1e4c0e-0000-4000-8000-000000000001");
  config.app_version = "0.19.2";
  config.endpoint = "http://127.0.0.1:1/api/v1/acquisition/events";
  config.enabled = true;
  acq::init(config);
  // A copy that differs in the version alone, so the context shows which of the two calls took
  // effect.
  acq::AcquisitionConfig second = config;
  second.app_version = "9.9.9";
  acq::init(second);
  EXPECT_EQ(acq::context()->app_version, "0.19.2") << "the first configuration stays";

  // The first launch: the marker's id on the event, the stamp asked once.
  acq_write_text(tmp.path() / acq::kMarkerFile, std::string(R"({"download_id": ")") + kAcqValidId +
                                                R"(", "installer_version": "1.4.0", "completed_at": "c"})");
  // The record has no first-launch time yet, which is what lets the first launch be recorded. Its
  // language is the fallback for the locale, so the three variables are cleared before the call.
  kavrel::client::InstallRecord record;
  record.install_id = "7c1e4c0e-0000-4000-8000-000000000001";
  record.channel = kavrel::client::UpdateChannel::Beta;
  record.ui_language = "ja";
  acq_set_locale_env(nullptr, nullptr, nullptr);
  std::vector<std::optional<std::string>> stamped;
  // Stands in for saving the stamp: it notes the id it was given and reports success, but leaves
  // the record alone.
  const auto stamp = [&stamped](const std::optional<std::string>& id) -> std::expected<void, std::string> {
    stamped.push_back(id);
    return {};
  };
  EXPECT_TRUE(acq::record_first_launch(tmp.path(), record, "standalone", stamp));
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_EQ(stamped[0], kAcqValidId);
  // The callback did not touch the record, so the test sets the time itself. With it present, the
  // next call neither queues an event nor asks for the stamp.
  record.acquisition_first_launch_at = "2026-01-01T00:00:00.000Z";
  EXPECT_FALSE(acq::record_first_launch(tmp.path(), record, "standalone", stamp)) << "stamped: never again";
  EXPECT_EQ(stamped.size(), 1u);

  acq::auth_failed("login", "email", "Bad Password!");
  // A properties value that is no object is stored as {}.
  EXPECT_TRUE(acq::record_event("auth_viewed", std::nullopt, json::array({1, 2})));

  // Three events: the first launch, the failed sign-in and the viewed page. The call before init
  // and the repeated first launch left none.
  const auto events = acq_pending_events(queue_dir);
  ASSERT_EQ(events.size(), 3u);
  // Names order events by the millisecond only: look them up by name.
  std::map<std::string, json> by_name;
  for (const auto& e : events) by_name[e["event_name"].get<std::string>()] = e;
  ASSERT_EQ(by_name.size(), 3u);
  // The reference stays valid while other names are looked up, since inserting into a std::map
  // does not move its elements.
  const json& first = by_name["app_first_launch"];
  EXPECT_EQ(first["event_name"], "app_first_launch");
  EXPECT_EQ(first["download_id"], kAcqValidId);
  EXPECT_EQ(first["install_id"], config.install_id_hash);
  EXPECT_EQ(first["properties"]["system_locale"], "ja") << "the record's language without a locale";
  EXPECT_EQ(first["properties"]["channel"], "beta");
  EXPECT_EQ(first["properties"]["distribution"], "standalone");
  // Marker members that were not given appear as null instead of being left out, so the object has
  // the same keys whatever the marker held.
  EXPECT_EQ(first["properties"]["installer"],
            json({{"installer_version", "1.4.0"}, {"opened_at", nullptr}, {"started_at", nullptr},
                  {"completed_at", "c"}, {"failed_at", nullptr}}));
  EXPECT_EQ(by_name["auth_failed"]["properties"], json({{"auth_mode", "login"}, {"auth_method", "email"},
                                                        {"error_category", "bad_password_"}}));
  // The marker's id belongs to the first launch; the later event has none, though the same run
  // read the marker.
  EXPECT_TRUE(by_name["auth_failed"]["download_id"].is_null());
  EXPECT_EQ(by_name["auth_viewed"]["properties"], json::object());
  for (const auto& e : events) {
    // 36 characters is a UUID in text form with its hyphens. 24 is a UTC time with milliseconds,
    // such as 2026-01-01T00:00:00.000Z.
    EXPECT_EQ(e["event_id"].get<std::string>().size(), 36u);
    EXPECT_EQ(e["event_timestamp"].get<std::string>().size(), 24u) << e["event_timestamp"];
    EXPECT_TRUE(e["event_timestamp"].get<std::string>().ends_with("Z"));
  }

  // Off: the queue goes and nothing is recorded, the first launch is still stamped.
  acq::set_enabled(false);
  EXPECT_FALSE(stdfs::exists(queue_dir / "pending"));
  acq::auth_started("login", "google");
  // Without its time the record looks like a fresh installation again.
  record.acquisition_first_launch_at.reset();
  // False says that no event was queued, not that the stamp failed: the count of two below shows
  // it was asked for again.
  EXPECT_FALSE(acq::record_first_launch(tmp.path(), record, "standalone", stamp));
  EXPECT_EQ(stamped.size(), 2u);
  EXPECT_TRUE(acq_pending_events(queue_dir).empty());
  acq::set_enabled(true);
  EXPECT_TRUE(acq::record_and_wake("auth_viewed", json{{"auth_mode", "login"}}));
  // Just the event recorded after switching on. The sign-in started while it was off was dropped,
  // not held back for later.
  EXPECT_EQ(acq_pending_events(queue_dir).size(), 1u);

  // Switched off while the front end keeps recording: what was being written goes with the
  // purge, nothing is left in the emptied queue.
  for (int round = 0; round < 40; ++round) {
    acq::set_enabled(true);
    std::atomic<int> queued{0};
    std::atomic<bool> stop{false};
    std::thread front([&] {
      while (!stop.load())
        if (acq::record_event("auth_viewed", std::nullopt, json::object())) ++queued;
    });
    while (queued.load() < 1 + round % 4) std::this_thread::yield();
    // The thread is stopped after the switch, not before: it has to go on trying while the queue
    // is purged and afterwards, or a late write would not be caught.
    acq::set_enabled(false);
    stop = true;
    // Joined before the ASSERT, which may leave the function: destroying a std::thread that is
    // still joinable ends the process.
    front.join();
    ASSERT_TRUE(acq_pending_events(queue_dir).empty()) << "round " << round;
  }
}

TEST(AcquisitionRecording, InstallIdIsItsOwnHash) {
  const std::string id = "7c1e4c0e-0000-4000-8000-000000000001";
  const std::string hashed = acq::acquisition_install_id(id);
  // 64 lower-case hex digits are the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(hashed.size(), 64u);
  EXPECT_EQ(hashed.find_first_not_of("0123456789abcdef"), std::string::npos);
  // sha256sum of the bytes "abc:acquisition".
  EXPECT_EQ(acq::acquisition_install_id("abc"), "8260b366dc648bc5afd507ce0841ed0ed8bdbd50f26226b48478cf02eb84ca12");
  EXPECT_NE(hashed, acq::acquisition_install_id(id + "x"));
}
