// The engine's "sdk-telemetry" events read into the process's session record,
// from the start of a session to its queued summary, and the switch that
// turns all of it off. One test owns the process-wide state (set once).
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "client/records/session_summary.h"
#include "client/telemetry/sessions/collector.h"
#include "client/telemetry/sessions/engine_events.h"
#include "client/telemetry/sessions/game_tracker.h"
#include "client/telemetry/sessions/queue.h"
#include "core/json/io.h"
#include "core/log/filter.h"
#include "core/log/log.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace telemetry_sessions_engine_events_test {

namespace s = kavrel::client::sessions;
namespace stdfs = std::filesystem;
using J = nlohmann::json;

namespace {

std::string read_whole(const stdfs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<stdfs::path> pending(const stdfs::path& dir) { return s::queue::list_pending(dir).value(); }

void feed(const char* json_text) { s::apply_sdk_telemetry(J::parse(json_text)); }

}  // namespace

TEST(SessionTelemetryEvents, ASessionOfEngineEventsBecomesOneQueuedSummaryWithoutUserText) {
  auto tmp = kavrel::testing::TempDir::create("sessions-events-").value();
  const stdfs::path dir = tmp.path() / "sessions";
  // Before set-up nothing is recorded.
  EXPECT_FALSE(s::is_active());
  s::on_session_started();
  feed(R"({"kind":"translation","stream_id":1})");
  // The end of a session is queued by a job the application runs 5 s later; here the test runs it.
  std::vector<std::pair<std::chrono::seconds, std::function<void()>>> later;
  ASSERT_TRUE(s::init(s::Config{dir, "http://127.0.0.1:1/api/v1/telemetry/sessions", "2.4.0", true,
                                [&later](std::chrono::seconds d, std::function<void()> job) {
                                  later.emplace_back(d, std::move(job));
                                }}));
  EXPECT_FALSE(s::init(s::Config{tmp.path() / "other", "", "9", false, {}})) << "set once";
  ASSERT_TRUE(s::is_active());

  s::game_tracker().apply_text(R"({"type":"game_started","game_id":"Valor"})");
  s::on_session_started();
  // Distinctive words in fields the reader does not know must not reach the summary.
  const std::string words = "Zanzibar quokka marmalade";
  const char* events[] = {
      R"({"kind":"speech","stream_id":2,"speech_duration_ms":4200,"text":"Zanzibar quokka marmalade"})",
      R"({"kind":"speech","speech_duration_ms":1800})",
      R"({"kind":"asr_final","utterance_id":"utt-1","asr_ms":200,"endpoint_ms":300,"text":"Zanzibar quokka marmalade"})",
      R"({"kind":"mt","engine":"LOCAL","rtt_ms":40})",
      R"({"kind":"mt","engine":"cloud","rtt_ms":-5,"server_ms":3})",
      R"({"kind":"mt","engine":"local","rtt_ms":12.5})",
      R"({"kind":"translation","stream_id":2,"processing_mode":"cloud","translated":"Zanzibar quokka marmalade"})",
      R"({"kind":"translation","stream_id":0,"processing_mode":"local_madlad","domain_used":"pack: Rift "})",
      R"({"kind":"translation","stream_id":0,"domain_used":"rift"})",
      R"({"kind":"final_emitted","utterance_id":"utt-1"})",
      R"({"kind":"voice_out","synth_ms":5000000000})",
      R"({"kind":"cloud_assist","speech_ms":2500,"decode_ms":80})",
      R"({"kind":"trigger_to_mt","elapsed_ms":25})",
  };
  for (const char* e : events) feed(e);
  s::record_rendered("utt-1");
  {
    kavrel::log::set_filter(kavrel::log::parse_filter("debug").value());
    kavrel::testing::CapturedLog log(kavrel::log::Level::debug);
    feed(R"({"kind":"mystery"})");
    feed(R"({"kind":7})");
    feed(R"([1,2])");
    EXPECT_TRUE(log.contains("[ENGINE] unknown telemetry kind Some(\"mystery\")"));
    EXPECT_TRUE(log.contains("[ENGINE] unknown telemetry kind None"));
    kavrel::log::set_filter(kavrel::log::parse_filter("info").value());
  }
  s::on_session_ended();
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].first, std::chrono::seconds(5));
  EXPECT_TRUE(pending(dir).empty()) << "late events may still reach the closed record";
  feed(R"({"kind":"speech","stream_id":0,"speech_duration_ms":1000})");  // late speech still counts
  later[0].second();

  const auto files = pending(dir);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = read_whole(files[0]);
  EXPECT_EQ(text.find("Zanzibar"), std::string::npos) << text;
  EXPECT_EQ(text.find("utt-1"), std::string::npos) << text;
  auto sum = kavrel::json::from_text<kavrel::client::SessionSummary>(text);
  ASSERT_TRUE(sum) << sum.error().text();
  EXPECT_EQ(files[0].stem().string(), sum->session_id);
  EXPECT_EQ(sum->client_version, "2.4.0");
  EXPECT_EQ(sum->speech_seconds_desktop, 4u);
  EXPECT_EQ(sum->speech_seconds_mic, 2u);
  EXPECT_EQ(sum->translations_inbound, 1u);
  EXPECT_EQ(sum->translations_outbound, 2u);
  EXPECT_TRUE(sum->bidirectional);
  EXPECT_EQ(sum->game_profile, "rift") << "two under rift (domain), one under the tracked game";
  EXPECT_EQ(sum->engine, "mixed");
  EXPECT_EQ(sum->cloud_assist_seconds, 2u);
  ASSERT_TRUE(sum->latency);
  const auto& l = *sum->latency;
  EXPECT_EQ(l.mt_cloud_rtt->n, 2u) << "\"LOCAL\" is a cloud translation";
  EXPECT_EQ(l.mt_cloud_rtt->p50_ms, 0u) << "a negative round trip reads as 0";
  EXPECT_EQ(l.mt_cloud_server->p50_ms, 0u) << "capped at its round trip";
  EXPECT_EQ(l.mt_local->p50_ms, 0u) << "a fraction reads as 0";
  EXPECT_EQ(l.voice_out->p50_ms, 4294967295u);
  EXPECT_EQ(l.endpoint->p50_ms, 300u);
  EXPECT_EQ(l.e2e->n, 1u);
  EXPECT_EQ(l.render->n, 1u);
  EXPECT_GE(l.trigger_to_mt->p50_ms, 25u);

  // A session ended and a new one begun before the delayed job: the new start queues the
  // ended one and the job then finds another session and writes nothing.
  s::on_session_started();
  s::on_session_ended();
  s::on_session_started();
  EXPECT_EQ(pending(dir).size(), 2u);
  later.back().second();
  EXPECT_EQ(pending(dir).size(), 2u);
  // Exit with an open session writes it too.
  s::finish_at_exit();
  EXPECT_EQ(pending(dir).size(), 3u);

  // Switched off: the open record is gone and nothing records or queues.
  s::on_session_started();
  feed(R"({"kind":"translation","stream_id":1})");
  s::set_enabled(false);
  EXPECT_FALSE(s::collector()->has_record());
  s::on_session_started();
  feed(R"({"kind":"translation","stream_id":1})");
  s::on_session_ended();
  s::finish_at_exit();
  EXPECT_FALSE(s::collector()->has_record());
  EXPECT_EQ(pending(dir).size(), 3u);
}

}  // namespace telemetry_sessions_engine_events_test
