// The summary uploader against the stand-in's session endpoint on 127.0.0.1:
// what each answer does to a queued summary, the request it sends, a pass's
// limit and outcome, and the waits of its task.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/records/session_summary.h"
#include "client/telemetry/sessions/queue.h"
#include "client/telemetry/sessions/uploader.h"
#include "core/json/io.h"
#include "core/runtime/runtime.h"
#include "devcloud/session_intake.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace telemetry_sessions_uploader_test {

namespace sessions_up = kavrel::client::sessions::uploader;
namespace sessions_q = kavrel::client::sessions::queue;
namespace stdfs = std::filesystem;
using kavrel::client::SessionSummary;
using kavrel::devcloud::session_intake::SessionIntake;
using kavrel::testing::CapturedLog;
using std::chrono::seconds;
using J = nlohmann::json;

namespace {

// Lists the bare file names of a folder. The error_code overload makes a missing folder an empty
// list instead of an exception, so a "failed" folder that was never created compares equal to {}.
// Directory order is unspecified, so the names are sorted before tests compare them with literal
// lists.
std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Wraps a fixed answer as a token source: a string is handed out as the token, nullopt becomes the
// error "signed out". The coroutine reads `token` through the closure, not from its own frame, so
// the source has to outlive each awaitable it hands out.
sessions_up::TokenSource token_of(std::optional<std::string> token) {
  return [token]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    if (!token) co_return std::unexpected(std::string("signed out"));
    co_return *token;
  };
}

// Runs the uploader against a local server with a real queue folder on disk. Tests queue
// summaries, script the server's answers through `intake_`, run a pass, then compare the files
// left in "pending" and "failed" with the requests the intake logged.
class SummaryUploader : public ::testing::Test {
 protected:
  // The server has to be up before the endpoint can be formed, because its base URL comes from the
  // running handle. Each fallible step is asserted before its result is moved out, so a failed
  // start ends the setup there.
  void SetUp() override {
    auto started = kavrel::devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    intake_ = kavrel::devcloud::session_intake::install(cloud_->server());
    config_.dir = tmp_.path() / "sessions";
    config_.endpoint = cloud_->base_url() + "/api/v1/telemetry/sessions";
    config_.client_version = "2.4.0";
    config_.read_item = sessions_up::session_summary_reader();
    auto client = sessions_up::http_client(config_.client_version);
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
    auto rt = kavrel::runtime::Runtime::create({});
    ASSERT_TRUE(rt);
    rt_ = std::move(*rt);
  }

  // Queues a summary named "<stem>.json" (stems sort in the order given).
  void queue_summary(const std::string& stem, const std::string& day = "2026-12-20", std::uint64_t duration_s = 61) {
    // The session id equals the file stem, so a request body can be matched to its file. Writing
    // through the real queue also uses up the cap of a hundred items a day, which is why callers
    // with many summaries pass a second day.
    SessionSummary s;
    s.session_id = stem;
    s.started_at = "2026-12-20T18:00:00+00:00";
    s.duration_seconds = duration_s;
    s.client_version = "2.4.0";
    ASSERT_EQ(sessions_q::enqueue_text(config_.dir, stem, kavrel::json::to_text(s).value(), day), sessions_q::Queued::Written);
  }

  // Runs one pass to its end on the calling thread. Two results are nested: the outer one is
  // block_on's, whose error is reduced to its message, and the inner one is the pass's own,
  // returned as it is. Callers use value(), which throws on either error and so fails the test.
  std::expected<sessions_up::DrainOutcome, std::string> pass(std::optional<std::string> token = "tok-1", bool active = true) {
    auto r = rt_->block_on(sessions_up::drain_once(config_, *client_, *rt_, token_of(token), [active] { return active; }));
    if (!r) return std::unexpected(r.error().message);
    return *r;
  }

  // Members are destroyed in reverse order, so the folder declared first is removed last, after
  // the runtime, the client and the server are gone.
  kavrel::testing::TempDir tmp_ = kavrel::testing::TempDir::create("sessions-upload-").value();
  std::optional<kavrel::devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<SessionIntake> intake_;
  sessions_up::UploaderConfig config_;
  std::optional<kavrel::network::Client> client_;
  std::unique_ptr<kavrel::runtime::Runtime> rt_;
};

}  // namespace

TEST_F(SummaryUploader, PostsEachSummaryWithTheTokenAndDeletesWhatIsTaken) {
  // This also creates the "pending" folder, which the stream below needs because it does not
  // create folders.
  queue_summary("s01");
  // A file of an older writer: an unknown key and no "cloud_assist_seconds".
  std::ofstream(config_.dir / "pending" / "s02.json")
      << R"({"schema_version":3,"session_id":"s02","started_at":"x","duration_seconds":1,"speech_seconds_mic":0,)"
         R"("speech_seconds_desktop":0,"translations_outbound":0,"translations_inbound":0,"bidirectional":false,)"
         R"("client_version":"2.3.0","extra":true})";
  CapturedLog log(kavrel::log::Level::info);
  ASSERT_EQ(pass().value(), sessions_up::DrainOutcome::Worked);
  EXPECT_TRUE(log.contains("session summaries uploaded count=2"));
  EXPECT_TRUE(names_in(config_.dir / "pending").empty());
  const auto received = intake_->log();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].authorization, "Bearer tok-1");
  EXPECT_EQ(received[0].user_agent, "Kavrel-Sessions/2.4.0");
  EXPECT_EQ(received[0].content_type, "application/json");
  const J first = J::parse(received[0].body);
  ASSERT_EQ(first["sessions"].size(), 1u);
  EXPECT_EQ(first["sessions"][0]["session_id"], "s01");
  // The first brace opens the body, so the search from index 1 finds the brace of the first
  // session, and the key must start right after it. In a body beginning {"sessions":[{ that brace
  // is at 13 and the key at 14.
  EXPECT_EQ(received[0].body.find("\"bidirectional\""), received[0].body.find('{', 1) + 1)
      << "upload keys in byte order: " << received[0].body;
  const J second = J::parse(received[1].body)["sessions"][0];
  // The unknown key is gone and the absent one arrives as 0, so a queued file is read into a
  // summary and written anew for the upload, not passed on as raw text.
  EXPECT_FALSE(second.contains("extra"));
  EXPECT_EQ(second["cloud_assist_seconds"], 0);
}

TEST_F(SummaryUploader, AnswersSettleEachFile) {
  struct Case {
    std::vector<int> answers;  // one per request, in order
    std::vector<std::string> pending, failed;
    sessions_up::DrainOutcome outcome;
    std::size_t requests;
  };
  // Four summaries are queued for each row. A 200 deletes the file; 400, 404 and 422 move it to
  // "failed" and the pass goes on; 401, 403, 429 and 503 leave it pending and end the pass. In the
  // last row s1 is taken, the 403 stops at s2 after two requests, and the third answer is not
  // used.
  const Case cases[] = {
      {{200, 200, 503}, {"s3.json", "s4.json"}, {}, sessions_up::DrainOutcome::Deferred, 3},
      {{400, 422, 404, 400}, {}, {"s1.json", "s2.json", "s3.json", "s4.json"}, sessions_up::DrainOutcome::Worked, 4},
      {{401}, {"s1.json", "s2.json", "s3.json", "s4.json"}, {}, sessions_up::DrainOutcome::Deferred, 1},
      {{200, 429}, {"s2.json", "s3.json", "s4.json"}, {}, sessions_up::DrainOutcome::Deferred, 2},
      {{200, 403, 200}, {"s2.json", "s3.json", "s4.json"}, {}, sessions_up::DrainOutcome::Deferred, 2},
  };
  for (const auto& c : cases) {
    // Clears both folders of the previous row's files. The day count survives a purge, but five
    // rows of four summaries reach 20, well under the cap of 100. The fresh intake below starts
    // with an empty log, so the request counts belong to one row.
    sessions_q::purge(config_.dir);
    intake_ = kavrel::devcloud::session_intake::install(cloud_->server());
    for (const char* stem : {"s1", "s2", "s3", "s4"}) queue_summary(stem);
    for (int a : c.answers) intake_->push(a);
    const std::string label = ::testing::PrintToString(c.answers);
    EXPECT_EQ(pass().value(), c.outcome) << label;
    EXPECT_EQ(names_in(config_.dir / "pending"), c.pending) << label;
    EXPECT_EQ(names_in(config_.dir / "failed"), c.failed) << label;
    EXPECT_EQ(intake_->log().size(), c.requests) << label;
  }
}

TEST_F(SummaryUploader, AnUnreachableEndpointKeepsEverything) {
  queue_summary("s1");
  // Port 1 on the loopback address is expected to have no listener, so the connection itself
  // fails. That counts as a deferral, not as an error of the pass.
  config_.endpoint = "http://127.0.0.1:1/api/v1/telemetry/sessions";
  EXPECT_EQ(pass().value(), sessions_up::DrainOutcome::Deferred);
  EXPECT_EQ(names_in(config_.dir / "pending"), std::vector<std::string>{"s1.json"});
}

TEST_F(SummaryUploader, AnEndpointThatHangsPastTheTimeLimitKeepsEverything) {
  queue_summary("s1");
  queue_summary("s2");
  std::atomic<int> asked{0};
  // Takes over the intake's path, so this handler answers instead. Its answer is held back for 3 s
  // against a client limit of 300 ms, so the client gives up first.
  cloud_->server().route("POST", kavrel::devcloud::session_intake::kPath, [&asked](const kavrel::devcloud::Request&) {
    ++asked;
    kavrel::devcloud::Response late{200, {{"Content-Type", "application/json"}}, "{}"};
    late.delay = std::chrono::seconds(3);
    return late;
  });
  auto quick = sessions_up::http_client(config_.client_version, std::chrono::milliseconds(300));
  ASSERT_TRUE(quick);
  // Calls drain_once directly because pass() would use the fixture's client, which was built
  // without the short limit.
  auto r = rt_->block_on(sessions_up::drain_once(config_, *quick, *rt_, token_of("tok"), [] { return true; }));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(**r, sessions_up::DrainOutcome::Deferred);
  EXPECT_EQ(asked.load(), 1) << "the second waits for the next pass";
  EXPECT_EQ(names_in(config_.dir / "pending"), (std::vector<std::string>{"s1.json", "s2.json"}));
}

TEST_F(SummaryUploader, ThroughServerErrorsAndARetryAfterEverySummaryArrivesOnce) {
  // Sessions of 0 s and of 12 hours go as they are.
  queue_summary("s1", "2026-12-20", 0);
  queue_summary("s2", "2026-12-20", 12 * 3600);
  queue_summary("s3");
  queue_summary("s4");
  // Pass one: 200 then 500; pass two: 429 asking for an hour; then the server takes everything.
  std::mutex m;
  // Answers are taken from the front, one per request; once the script is empty the handler
  // answers 200. Pass one takes s1 and stops at s2 on the 500, pass two stops at s2 on the 429,
  // pass three takes s2, s3 and s4, and pass four finds nothing.
  std::deque<kavrel::devcloud::Response> script;
  script.push_back({200, {{"Content-Type", "application/json"}}, "{}"});
  script.push_back({500, {{"Content-Type", "application/json"}}, R"({"detail":"boom"})"});
  script.push_back({429, {{"Content-Type", "application/json"}, {"Retry-After", "3600"}}, R"({"detail":"slow down"})"});
  std::vector<std::pair<std::string, int>> seen;  // session id, status answered
  cloud_->server().route("POST", kavrel::devcloud::session_intake::kPath, [&](const kavrel::devcloud::Request& r) {
    // The handler may run on another thread than the test body, so the script and the list of seen
    // requests are guarded by the same mutex, which the final comparison takes as well.
    std::lock_guard lock(m);
    kavrel::devcloud::Response answer{200, {{"Content-Type", "application/json"}}, "{}"};
    if (!script.empty()) {
      answer = script.front();
      script.pop_front();
    }
    const J item = J::parse(r.body)["sessions"][0];
    seen.emplace_back(item["session_id"].get<std::string>(), answer.status);
    if (item["session_id"] == "s1") {
      EXPECT_EQ(item["duration_seconds"], 0);
    } else if (item["session_id"] == "s2") {
      EXPECT_EQ(item["duration_seconds"], 43200);
    }
    return answer;
  });
  EXPECT_EQ(pass().value(), sessions_up::DrainOutcome::Deferred);
  EXPECT_EQ(names_in(config_.dir / "pending"), (std::vector<std::string>{"s2.json", "s3.json", "s4.json"}));
  // A single pass does not honour Retry-After: it sends s2 again at once. Waiting is left to
  // run_queue.
  EXPECT_EQ(pass().value(), sessions_up::DrainOutcome::Deferred);
  EXPECT_EQ(names_in(config_.dir / "pending"), (std::vector<std::string>{"s2.json", "s3.json", "s4.json"}));
  EXPECT_EQ(pass().value(), sessions_up::DrainOutcome::Worked);
  EXPECT_EQ(pass().value(), sessions_up::DrainOutcome::Idle);
  EXPECT_TRUE(names_in(config_.dir / "pending").empty());
  // A server error is no verdict on the summary, so the folder for refused files is not even
  // created.
  EXPECT_FALSE(stdfs::exists(config_.dir / "failed"));
  std::lock_guard lock(m);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{
                      {"s1", 200}, {"s2", 500}, {"s2", 429}, {"s2", 200}, {"s3", 200}, {"s4", 200}}))
      << "each taken exactly once, none lost";
}

TEST_F(SummaryUploader, UnreadableFilesGoToFailedWithoutARequest) {
  // Nothing goes through the queue here, so the folder has to be made by hand.
  stdfs::create_directories(config_.dir / "pending");
  std::ofstream(config_.dir / "pending" / "cut.json") << R"({"schema_version":3,"session_id":"cut","start)";
  std::ofstream(config_.dir / "pending" / "empty.json") << "{}";
  std::ofstream(config_.dir / "pending" / "two.json") << R"({"a":1} {"b":2})";
  CapturedLog log(kavrel::log::Level::warn);
  // Three files are moved, yet the outcome is Idle, because no summary was sent.
  EXPECT_EQ(pass().value(), sessions_up::DrainOutcome::Idle);
  EXPECT_TRUE(log.contains("unreadable session summary"));
  EXPECT_EQ(names_in(config_.dir / "failed"), (std::vector<std::string>{"cut.json", "empty.json", "two.json"}));
  EXPECT_TRUE(intake_->log().empty());
}

TEST_F(SummaryUploader, NothingIsSentSignedOutSwitchedOffOrWithNothingQueued) {
  // The missing token would turn the pass into Deferred, as it does once s1 is queued. Idle
  // therefore shows that the queue is looked at before the token is asked for.
  EXPECT_EQ(pass(std::nullopt).value(), sessions_up::DrainOutcome::Idle) << "nothing queued: no token asked";
  queue_summary("s1");
  EXPECT_EQ(pass(std::nullopt).value(), sessions_up::DrainOutcome::Deferred);
  EXPECT_EQ(pass("tok", false).value(), sessions_up::DrainOutcome::Idle);
  EXPECT_EQ(names_in(config_.dir / "pending"), std::vector<std::string>{"s1.json"});
  EXPECT_TRUE(intake_->log().empty());
}

TEST_F(SummaryUploader, APassTakesFiftyAndTheTaskWaitsByOutcome) {
  for (int i = 0; i < 120; ++i) {
    // Zero-padded numbers keep name order equal to queue order; "s119" and its terminator fit
    // easily.
    char stem[8];
    std::snprintf(stem, sizeof stem, "s%03d", i);
    queue_summary(stem, i < 100 ? "2026-12-20" : "2026-12-21");  // a hundred a day
  }
  // Three passes of 50, 50 and 20, then idle; a deferred pass doubles the back-off.
  std::vector<seconds> waits;
  std::vector<std::size_t> posted;
  sessions_up::RunHooks hooks;
  hooks.active = [] { return true; };
  hooks.may_upload = [] { return true; };
  // Stands in for sleeping: it records the wait and returns at once, and false ends the task.
  // During the fourth wait it queues one more summary and scripts a 503, so pass five defers (60 s
  // doubled to 120 s) and pass six delivers it, bringing the wait back to 60 s. The posted counts
  // are taken at each wait, hence 120 twice around the idle pass.
  hooks.wait = [&](seconds d) -> boost::asio::awaitable<bool> {
    waits.push_back(d);
    posted.push_back(intake_->log().size());
    if (waits.size() == 4) intake_->push(503);
    if (waits.size() == 4) queue_summary("t000", "2026-12-22");
    co_return waits.size() < 6;
  };
  auto done = rt_->block_on(sessions_up::run_queue(config_, *rt_, token_of("tok"), hooks));
  ASSERT_TRUE(done);
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(60), seconds(60), seconds(60), seconds(300), seconds(120),
                                         seconds(60)}));
  EXPECT_EQ(posted, (std::vector<std::size_t>{50, 100, 120, 120, 121, 122}));
  EXPECT_TRUE(names_in(config_.dir / "pending").empty());
}

TEST_F(SummaryUploader, AWaitTheServiceAsksForTakesTheBackOffsPlaceWithinItsBounds) {
  struct Row {
    int status;
    const char* retry_after;
    seconds first;  // the wait after the answer that asked
  };
  // The asked wait is held between 60 s and 7200 s: 900 stays, 1 is raised to 60, 86400 is lowered
  // to 7200. The next deferral doubles it under the same upper bound, giving 1800, 120 and 7200.
  const Row rows[] = {{429, "900", seconds(900)}, {503, "1", seconds(60)}, {503, "86400", seconds(7200)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.status) + " " + row.retry_after);
    intake_ = kavrel::devcloud::session_intake::install(cloud_->server());
    // The file of the row before is still pending; the same stem replaces it, so each row works on
    // one file.
    queue_summary("s1");
    intake_->push(row.status, std::string(row.retry_after));
    intake_->push(503);  // then a deferral that asks for nothing: the back-off doubles from the asked wait
    std::vector<seconds> waits;
    sessions_up::RunHooks hooks;
    hooks.active = [] { return true; };
    hooks.may_upload = [] { return true; };
    hooks.wait = [&](seconds d) -> boost::asio::awaitable<bool> {
      waits.push_back(d);
      co_return waits.size() < 2;
    };
    ASSERT_TRUE(rt_->block_on(sessions_up::run_queue(config_, *rt_, token_of("tok"), hooks)));
    EXPECT_EQ(waits, (std::vector<seconds>{row.first, std::min(row.first * 2, seconds(7200))}));
    EXPECT_EQ(names_in(config_.dir / "pending"), std::vector<std::string>{"s1.json"});
  }
}

TEST_F(SummaryUploader, BeforeTheTermsAreAcceptedTheTaskOnlyWaits) {
  queue_summary("s1");
  std::vector<seconds> waits;
  sessions_up::RunHooks hooks;
  hooks.active = [] { return true; };
  // With uploading not allowed, the task waits the idle 300 s each time and sends nothing, though
  // a summary is queued and a token is at hand.
  hooks.may_upload = [] { return false; };
  hooks.wait = [&](seconds d) -> boost::asio::awaitable<bool> {
    waits.push_back(d);
    co_return waits.size() < 2;
  };
  ASSERT_TRUE(rt_->block_on(sessions_up::run_queue(config_, *rt_, token_of("tok"), hooks)));
  EXPECT_EQ(waits, (std::vector<seconds>{seconds(300), seconds(300)}));
  EXPECT_TRUE(intake_->log().empty());
}

}  // namespace telemetry_sessions_uploader_test
