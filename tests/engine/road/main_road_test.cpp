// The main road through the C interface, with nothing scripted on it: a host
// loads the engine library, points it at a data folder holding the generated
// streaming recogniser and the voice-activity models, starts a host-fed
// session and pushes espeak-ng speech as 20 ms blocks at real-time pace.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/madlad400_fixture.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The "asr-result" events of the host: kind ("Partial" or "Final") and text.
std::vector<std::pair<std::string, std::string>> recognised(const TestHost& host) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : host.events_named("asr-result")) {
    const json payload = json::parse(e.payload);
    for (const auto& [kind, body] : payload.items()) out.emplace_back(kind, body.value("text", ""));
  }
  return out;
}

// The body of the last final "asr-result" event; null without one.
json last_final(const TestHost& host) {
  json out;
  for (const auto& e : host.events_named("asr-result")) {
    const json payload = json::parse(e.payload);
    if (payload.contains("Final")) out = payload["Final"];
  }
  return out;
}

class MainRoad : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-road-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    install_road_models(home->data_home());
    ASSERT_NO_FATAL_FAILURE(open_host());
  }

  // One sentence of speech followed by the silence that ends an utterance.
  std::vector<float> sentence() {
    auto samples = speech_then_silence("The enemy team is pushing the middle lane right now.", home->path(), 2s);
    EXPECT_TRUE(samples) << samples.error();
    return samples ? std::move(*samples) : std::vector<float>{};
  }

  // One sentence pushed into a running session: the text of its final, empty without one. The
  // caller clears the host's record before.
  std::string heard(KavrelSdkSession* session) {
    EXPECT_EQ(push_in_real_time(*sdk, session, sentence()), KAVREL_SDK_OK);
    EXPECT_TRUE(host->wait_for_log("Sentence finalized", 10s));
    const auto results = recognised(*host);
    return results.empty() || results.back().first != "Final" ? std::string{} : results.back().second;
  }

  // A served game dictionary holding the word the recogniser has a little behind "team".
  void serve_jungler_dictionary() {
    write_file(home->path() / "data" / "kavrel" / "data" / "hotwords" / "games" / "arena" / "en.yaml",
               "metadata: {name: arena, version: '1'}\nsettings: {merge_strategy: override}\n"
               "hotwords:\n  - {phrase: jungler}\n");
  }

  std::optional<RoadHome> home;
};

// Recognition alone: the interims grow into one final, all of the same words,
// and the final's span is about the sentence's spoken length (near 3 s) and
// ends before the result.
TEST_F(MainRoad, PushedSpeechIsRecognisedIntoInterimsAndOneFinal) {
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 1, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  ASSERT_EQ(push_in_real_time(*sdk, session, sentence()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("asr-result", 1, 10s));
  ASSERT_TRUE(host->wait_for_log("Sentence finalized", 10s));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);

  const auto results = recognised(*host);
  ASSERT_FALSE(results.empty());
  ASSERT_EQ(results.back().first, "Final");
  const std::string& final_text = results.back().second;
  EXPECT_TRUE(final_text.starts_with("enemy team pushing")) << final_text;
  for (std::size_t i = 0; i + 1 < results.size(); ++i) {
    EXPECT_EQ(results[i].first, "Partial");
    EXPECT_TRUE(final_text.starts_with(results[i].second)) << results[i].second;
  }
  const json final_body = last_final(*host);
  ASSERT_TRUE(final_body.is_object());
  const auto start = final_body.at("start_ms").get<std::uint64_t>();
  const auto end = final_body.at("end_ms").get<std::uint64_t>();
  ASSERT_LT(start, end) << final_body.dump();
  EXPECT_GE(end - start, 1'000U) << final_body.dump();
  EXPECT_LE(end - start, 6'000U) << final_body.dump();
  EXPECT_LE(end, final_body.at("timestamp_ms").get<std::uint64_t>()) << final_body.dump();
  // The recognizer's measured confidence in its words (the test model's come out near 0.6: above
  // the confidence gate, below the collectors' keep threshold); an unmeasured final says 1.
  ASSERT_TRUE(final_body.at("confidence").is_number()) << final_body.dump();
  EXPECT_GT(final_body.at("confidence").get<double>(), 0.2) << final_body.dump();
  EXPECT_LT(final_body.at("confidence").get<double>(), 0.8) << final_body.dump();

  // The final's measurements reached the host as telemetry: its speech and its recognition.
  bool speech = false, recognition = false;
  for (const auto& e : host->events_named("sdk-telemetry")) {
    const json record = json::parse(e.payload);
    if (record["kind"] == "speech") {
      speech = record["stream_id"] == final_body["stream_id"] && record["speech_duration_ms"].get<std::uint64_t>() > 0;
    }
    if (record["kind"] == "asr_final" && record["utterance_id"] == final_body["utterance_id"]) recognition = true;
  }
  EXPECT_TRUE(speech);
  EXPECT_TRUE(recognition);
}

// With records and their audio on, a host-fed session hands the host the utterance's audio and then
// its record once its final is shown: the session's records go through its gate like its events.
TEST_F(MainRoad, AHostFedSessionRecordsItsUtterancesWithTheirAudio) {
  struct Clip {
    json args;
    std::size_t bytes = 0;
    std::size_t records_before = 0;
  };
  std::mutex clips_m;
  std::vector<Clip> clips;
  host->on_host_call([&](const HostCallRequest& call) {
    if (call.name != "utterance_host.audio") return 1;
    Clip clip{json::parse(call.args), call.bytes.size(), host->events_named("utterance-record").size()};
    {
      std::lock_guard lock(clips_m);
      clips.push_back(std::move(clip));
    }
    call.reply(call.request_id, "{}", nullptr, 0);
    return 0;
  });
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  const auto set = host->invoke("session.set_records", R"({"records":"public","utterance_audio":"all"})");
  ASSERT_EQ(set.status, KAVREL_SDK_OK) << set.last_error.value_or("");
  KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 1, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  const std::vector<float> spoken = sentence();
  ASSERT_EQ(push_in_real_time(*sdk, session, spoken), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_events("utterance-record", 1, 15s));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);
  const auto records = host->events_named("utterance-record");
  const json record = json::parse(records.front().payload);
  EXPECT_NE(record.dump().find("enemy team"), std::string::npos) << record.dump();

  std::lock_guard lock(clips_m);
  ASSERT_EQ(clips.size(), 1U) << record.dump();
  const Clip& clip = clips.front();
  EXPECT_EQ(clip.records_before, 0U) << "the audio goes before its record";
  EXPECT_EQ(clip.args.value("utterance_id", ""), record.value("utterance_id", "")) << clip.args.dump();
  EXPECT_EQ(clip.args.value("source", ""), "desktop");  // the host feeds the desktop stream
  EXPECT_EQ(clip.args.value("format", ""), "s16le");
  EXPECT_EQ(clip.args.value("samples", 0U), clip.bytes / 2);
  // The whole utterance: its speech, and no more than the pushed audio.
  EXPECT_GT(clip.bytes / 2, 16'000U) << clip.args.dump();
  EXPECT_LE(clip.bytes / 2, spoken.size()) << clip.args.dump();
  EXPECT_LT(clip.args.value("start_ms", 0ULL), clip.args.value("end_ms", 0ULL)) << clip.args.dump();
}

// With clip consent the engine's collector keeps the first microphone final (a low-confidence sample:
// the test recognizer's words are measured below the keep threshold) and the clip-store thread hands it to the host's clip store as a
// WAV of the utterance; without consent nothing reaches the store.
TEST_F(MainRoad, AConsentedMicrophoneFinalReachesTheHostsClipStore) {
  std::mutex puts_m;
  std::vector<std::pair<json, std::vector<std::uint8_t>>> puts;
  host->on_host_call([&](const HostCallRequest& call) {
    if (call.name == "clip_store.put") {
      std::lock_guard lock(puts_m);
      puts.emplace_back(json::parse(call.args), call.bytes);
    }
    call.reply(call.request_id, "{}", nullptr, 0);
    return 0;
  });
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  // No records ask for the utterances' audio: the microphone's finals bring it for the collector alone.
  const std::vector<float> spoken = sentence();
  for (const bool consent : {false, true}) {
    SCOPED_TRACE(consent ? "consent" : "no consent");
    ASSERT_EQ(host->api().engine_set_host_state(host->engine(), consent ? R"({"clip_consent":true})" : "{}"),
              KAVREL_SDK_OK);
    const auto finals = [&] {
      const auto results = recognised(*host);
      return std::count_if(results.begin(), results.end(), [](const auto& r) { return r.first == "Final"; });
    };
    const auto finals_before = finals();
    KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 1, nullptr, nullptr};
    KavrelSdkSession* session = nullptr;
    ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
        << sdk->last_error_text().value_or("");
    ASSERT_EQ(push_mic_in_real_time(*sdk, session, spoken), KAVREL_SDK_OK);
    for (const auto by = std::chrono::steady_clock::now() + 15s;
         finals() == finals_before && std::chrono::steady_clock::now() < by;)
      std::this_thread::sleep_for(20ms);
    ASSERT_GT(finals(), finals_before);
    if (consent) {
      ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(puts_m);
        return !puts.empty();
      }));
    }
    ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
    sdk->session_destroy(session);
    std::lock_guard lock(puts_m);
    if (!consent) {
      EXPECT_TRUE(puts.empty());
      continue;
    }
    ASSERT_EQ(puts.size(), 1U);
    const auto& [args, wav] = puts.front();
    EXPECT_FALSE(args.value("client_sample_ref", "").empty()) << args.dump();
    ASSERT_GT(wav.size(), 44U + 2U * 16'000U) << "at least a second of the utterance";
    EXPECT_LE(wav.size(), 44U + 2U * spoken.size());
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  }
  ASSERT_EQ(host->api().engine_set_host_state(host->engine(), "{}"), KAVREL_SDK_OK);
}

// The whole road: signed in against the stand-in, the final is translated by it and then improved.
TEST_F(MainRoad, SignedInSpeechComesBackTranslatedByTheService) {
  ASSERT_NO_FATAL_FAILURE(sign_in_player());
  const std::string token = user_token("player-1");
  // The live tail's previews are answered only after the client gave up on them. A final equal to
  // the last preview would otherwise be shown with that preview's translation, which is never
  // improved; held back, the final is translated on its own and then improved.
  devcloud::Handler translate;
  devcloud::Handler upgrade;
  devcloud::translate_routes::add_routes([&](std::string, std::string path, devcloud::Handler handler) {
    if (path == devcloud::translate_routes::kTranslatePath) translate = std::move(handler);
    if (path == devcloud::translate_routes::kUpgradePath) upgrade = std::move(handler);
  });
  cloud->server().route("POST", devcloud::translate_routes::kTranslatePath, [translate](const devcloud::Request& r) {
    devcloud::Response answer = translate(r);
    const json body = json::parse(r.body, nullptr, false);
    if (body.is_object() && !body.value("is_final", true)) answer.delay = 12s;
    return answer;
  });
  cloud->server().route("POST", devcloud::translate_routes::kUpgradePath, upgrade);

  KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  ASSERT_EQ(push_in_real_time(*sdk, session, sentence()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_log("Sentence finalized", 10s));

  // The final's translation is the stand-in's, of the final's own text. (Held back behind the
  // live tail past a typed line's time, the line first says that its translation is late.)
  const auto finals = [&] {
    std::vector<json> out;
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (m.at("isFinal").get<bool>()) out.push_back(std::move(m));
    }
    return out;
  };
  const auto final_translation = [&]() -> std::optional<json> {
    for (json& m : finals())
      if (!m.value("translatedText", "").empty()) return std::move(m);
    return std::nullopt;
  };
  // Then the service's improved translation replaces it under the same id.
  const auto improved_translation = [&]() -> std::optional<json> {
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (m.at("isFinal").get<bool>() && m.value("processingMode", "").ends_with("+upgrade")) return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return final_translation().has_value(); }));
  ASSERT_TRUE(eventually([&] { return improved_translation().has_value(); }));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);

  const json m = *final_translation();
  const json late = finals().front();
  EXPECT_EQ(late.at("id"), m.at("id"));
  EXPECT_EQ(late.value("translatedText", "?"), "");
  // Late, it said so: that its translation took too long, or, once the engine counted the
  // service as not answering (the previews waited in vain), that it waits for the service.
  const std::string said = late.value("translationError", "");
  EXPECT_TRUE(said == "timeout" || said == "waiting_for_service") << said;
  const std::string original = m.at("originalText");
  EXPECT_TRUE(original.starts_with("enemy team pushing")) << original;
  const std::string fast = devcloud::translate_routes::stand_in_translation(original, "ja");
  EXPECT_EQ(m.at("translatedText"), fast);
  EXPECT_EQ(m.at("targetLanguage"), "ja");
  EXPECT_EQ(m.at("processingMode"), "nmt");
  const json better = *improved_translation();
  EXPECT_EQ(better.at("id"), m.at("id"));
  EXPECT_EQ(better.at("translatedText"), fast + " (refined)");
  EXPECT_EQ(better.at("processingMode"), "llm+upgrade");
  EXPECT_EQ(better.at("originalText"), original);
  // The session's start woke the service once, with the player's token.
  std::size_t warmed = 0;
  for (const auto& r : cloud->server().requests()) {
    if (r.path != devcloud::translate_routes::kWarmPath) continue;
    ++warmed;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
  }
  EXPECT_EQ(warmed, 1U);
  // The service was asked with the player's token, and never without one.
  // The final's own request asked for the improvement.
  std::size_t asked = 0;
  std::size_t upgradable = 0;
  for (const auto& r : cloud->server().requests()) {
    if (r.path != devcloud::translate_routes::kTranslatePath) continue;
    ++asked;
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    const json body = json::parse(r.body);
    if (body.value("accepts_llm_upgrade", false)) {
      ++upgradable;
      EXPECT_EQ(body.at("text"), original);
    }
  }
  EXPECT_GE(asked, 1U);
  EXPECT_EQ(upgradable, 1U);
  EXPECT_TRUE(host->events_named("system-notification").empty());
  // The service's answers reached the host as translation timings of the cloud.
  std::size_t timed = 0;
  for (const auto& e : host->events_named("sdk-telemetry")) {
    const json record = json::parse(e.payload);
    if (record["kind"] == "mt" && record["engine"] == "cloud" && record["rtt_ms"].is_number_unsigned()) ++timed;
  }
  EXPECT_GE(timed, 1U);
}

// The player's dictionaries on the road: a served game dictionary's display form shows in the
// final, and the user's own term pair whose phrase the final holds goes with its translation request.
TEST_F(MainRoad, DictionariesShapeTheFinalAndTheTermPairsOfItsRequest) {
  // The served dictionaries sit in the engine's data folder (XDG_DATA_HOME is the fixture's).
  write_file(home->path() / "data" / "kavrel" / "data" / "hotwords" / "games" / "arena" / "en.yaml",
             "metadata: {name: arena, version: '1'}\nsettings: {merge_strategy: override}\n"
             "hotwords:\n  - {phrase: enemy team, display_form: Enemy Team}\n");
  ASSERT_NO_FATAL_FAILURE(sign_in_player());
  const json dict_dir = {{"dict_dir", (home->path() / "hotwords").string()}};
  const auto init = host->invoke("hotword.initialize", dict_dir.dump().c_str());
  ASSERT_EQ(init.status, KAVREL_SDK_OK) << init.last_error.value_or("");
  const json pair = {{"phrase", "middle lane"}, {"translation", "ミッドレーン"}, {"translation_lang", "ja"}};
  const auto added = host->invoke("vocabulary.add", pair.dump().c_str());
  ASSERT_EQ(added.status, KAVREL_SDK_OK) << added.last_error.value_or("");

  KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  ASSERT_EQ(push_in_real_time(*sdk, session, sentence()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_log("Sentence finalized", 10s));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);

  // The session's recognizers were given the language's hotwords before they were built.
  EXPECT_FALSE(host->events_named("hotword-loaded").empty());
  const auto results = recognised(*host);
  ASSERT_FALSE(results.empty());
  EXPECT_EQ(results.back().first, "Final");
  EXPECT_TRUE(results.back().second.starts_with("Enemy Team pushing middle lane")) << results.back().second;
  // Every translation request carries the pair exactly when its text holds the phrase.
  std::size_t with_pair = 0;
  for (const auto& r : cloud->server().requests()) {
    if (r.path != devcloud::translate_routes::kTranslatePath) continue;
    const json body = json::parse(r.body);
    const bool holds = body.at("text").get<std::string>().find("middle lane") != std::string::npos;
    const json wanted = holds ? json{{"middle lane", "ミッドレーン"}} : json();
    EXPECT_EQ(body.value("hotwords", json()), wanted) << r.body;
    with_pair += holds ? 1 : 0;
  }
  EXPECT_GE(with_pair, 1U);
}

// Recognition biased by a dictionary: the same speech is heard as "enemy team"
// and, once a served game dictionary holds "jungler", as "enemy jungler" (the
// recogniser has that word a little behind "team").
TEST_F(MainRoad, AGameDictionarysHotwordChangesWhatIsRecognised) {
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  const json dict_dir = {{"dict_dir", (home->path() / "hotwords").string()}};
  const auto init = host->invoke("hotword.initialize", dict_dir.dump().c_str());
  ASSERT_EQ(init.status, KAVREL_SDK_OK) << init.last_error.value_or("");
  const auto final_of_a_session = [&]() -> std::string {
    host->clear();
    KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 1, nullptr, nullptr};
    KavrelSdkSession* session = nullptr;
    EXPECT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
        << sdk->last_error_text().value_or("");
    if (session == nullptr) return {};
    std::string text = heard(session);
    EXPECT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
    sdk->session_destroy(session);
    return text;
  };

  const std::string plain = final_of_a_session();
  EXPECT_TRUE(plain.starts_with("enemy team pushing")) << plain;

  serve_jungler_dictionary();
  const auto reloaded = host->invoke("hotword.reload", "{}");
  ASSERT_EQ(reloaded.status, KAVREL_SDK_OK) << reloaded.last_error.value_or("");
  const std::string biased = final_of_a_session();
  EXPECT_TRUE(biased.starts_with("enemy jungler pushing")) << biased;
  EXPECT_TRUE(host->wait_for_log("[HOTWORD] Injecting hotwords for en"));
}

// A dictionary that changes while a session runs reaches that session's recognizers: the speech
// heard as "enemy team" is heard as "enemy jungler" once the reload has handed them the new set.
TEST_F(MainRoad, ADictionaryReloadedDuringASessionReachesItsRunningRecognizers) {
  ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  const json dict_dir = {{"dict_dir", (home->path() / "hotwords").string()}};
  const auto init = host->invoke("hotword.initialize", dict_dir.dump().c_str());
  ASSERT_EQ(init.status, KAVREL_SDK_OK) << init.last_error.value_or("");
  KavrelSdkSessionConfig config{"ja", "en", "en", "gaming", "en", 0, 1, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  host->clear();
  const std::string plain = heard(session);
  EXPECT_TRUE(plain.starts_with("enemy team pushing")) << plain;

  serve_jungler_dictionary();
  host->clear();
  const auto reloaded = host->invoke("hotword.reload_after_change", "{}");
  EXPECT_EQ(reloaded.status, KAVREL_SDK_OK) << reloaded.last_error.value_or("");
  // The recognizer of the running stream is rebuilt with the new set and swapped in.
  EXPECT_TRUE(host->wait_for_log("[ASR] Background swap committed", 20s));
  host->clear();
  const std::string biased = heard(session);
  EXPECT_TRUE(biased.starts_with("enemy jungler pushing")) << biased;

  EXPECT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);
}

}  // namespace
}  // namespace kavrel::testing

namespace kavrel::testing {
namespace {

// The cloud stopped and the on-device translation model in the data folder:
// the session's final comes back translated on the machine.
TEST_F(MainRoad, WithTheServiceDownTheFinalIsTranslatedOnTheMachine) {
  const fs::path model = home->path() / "data" / "kavrel" / "content" / "text" / "translate";
  kavrel::test::make_madlad_folder(model);
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(sign_in_player());
  cloud->stop();

  KavrelSdkSessionConfig config{"de", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
      << sdk->last_error_text().value_or("");
  ASSERT_EQ(push_in_real_time(*sdk, session, sentence()), KAVREL_SDK_OK);
  ASSERT_TRUE(host->wait_for_log("Sentence finalized", 10s));
  const auto final_translation = [&]() -> std::optional<json> {
    for (const auto& e : host->events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (m.at("isFinal").get<bool>() && !m.at("translatedText").get<std::string>().empty()) return m;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return final_translation().has_value(); }));
  ASSERT_EQ(sdk->session_stop(session), KAVREL_SDK_OK);
  sdk->session_destroy(session);

  const json m = *final_translation();
  const std::string original = m.at("originalText");
  EXPECT_TRUE(original.starts_with("enemy team pushing")) << original;
  EXPECT_EQ(m.at("translatedText"), kavrel::test::expected_translation(model, original));
  EXPECT_EQ(m.at("processingMode"), "local");
  EXPECT_TRUE(host->wait_for_log("MT uses the cloud with on-device fallback"));
  EXPECT_TRUE(host->wait_for_log("Fallback to local MT successful"));
  // The recognised words never reached the host's log.
  for (const auto& line : host->logs()) EXPECT_EQ(line.message.find("pushing"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace kavrel::testing
