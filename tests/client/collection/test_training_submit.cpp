// The training-sample queue over its file and the submitter against the
// in-process TLS devcloud's training-sample service.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/sample_submit/feedback.h"
#include "client/sample_submit/submitter.h"
#include "core/runtime/runtime.h"
#include "devcloud/training_routes.h"
#include "tests/client/audio/cloud.h"
#include "tests/client/audio/support.h"
#include "tests/client/collection/queue_seal_fixture.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::training_sample {
namespace {

namespace fs = std::filesystem;
using devcloud::training_routes::Route;
using devcloud::training_routes::TrainingService;

// With queued_at left at 0, push stamps the sample with the queue's own clock. A non-zero value,
// such as the 1'700'000'000 given to "b" below, is kept as it is.
PendingSample sample(std::string id, std::uint64_t queued_at = 0) {
  PendingSample s;
  s.sample_id = std::move(id);
  s.source_text = "hello there";
  s.translated_text = "hallo";
  s.source_lang = "en";
  s.target_lang = "de";
  s.processing_mode = "asr_translate";
  s.queued_at = queued_at;
  return s;
}

// Reduces a queue listing to its ids in queue order, so one comparison checks both membership and
// order.
std::vector<std::string> ids(const std::vector<PendingSample>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.sample_id);
  return out;
}

// The queue's callbacks read clock and account through this pointer on each call, so a test steers
// the queue by assigning those members after construction. The fixture has to stay where it was
// built: a copy's queue would still read the members of the original.
struct QueueFixture {
  kavrel::testing::TempDir dir = *kavrel::testing::TempDir::create("kavrel-train-");
  std::shared_ptr<std::atomic<bool>> consent = std::make_shared<std::atomic<bool>>(true);
  std::uint64_t clock = 1'800'000'000;
  std::optional<std::string> account = std::string("user-1");
  std::shared_ptr<TrainingSampleQueue> queue;

  QueueFixture() {
    queue = *TrainingSampleQueue::create(dir.path() / "training_samples", consent, kavrel::testing::queue_seal(),
                                         [this] { return clock; });
    // Returning nullopt here stands for nobody being signed in, in which case push stores nothing.
    queue->set_owner_fn([this](const PendingSample&) { return account; });
  }
  // Has to name the same "training_samples" directory that the constructor hands to create, or the
  // existence and permission checks would look at the wrong path.
  fs::path file() const { return dir.path() / "training_samples" / "queue.json"; }
};

TEST(TrainingQueue, PushReplacesTheSameIdCapsAtTwoThousandAndStampsTheTime) {
  QueueFixture f;
  ASSERT_TRUE(f.queue->push(sample("a")));
  ASSERT_TRUE(f.queue->push(sample("b", 1'700'000'000)));
  // The second "a" differs in its text, which lets the checks tell a replacement from a push that
  // was ignored as a duplicate.
  auto again = sample("a");
  again.source_text = "newer";
  ASSERT_TRUE(f.queue->push(again));
  auto list = f.queue->pending_with_owner();
  ASSERT_EQ(list.size(), 2U);
  // A replaced sample doesn't keep its old place. The pushes a, b, a leave the order b, a, so the
  // rewritten sample now counts as the newest.
  EXPECT_EQ(list[0].sample_id, "b");
  EXPECT_EQ(list[0].queued_at, 1'700'000'000U);
  EXPECT_EQ(list[1].sample_id, "a");
  EXPECT_EQ(list[1].source_text, "newer");
  EXPECT_EQ(list[1].queued_at, f.clock);
  EXPECT_EQ(list[1].owner, "user-1");
  // Masking with perms::all leaves the nine read, write and execute bits, which must be exactly
  // 0600: the owner may read and write, group and others get nothing.
  EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A full queue: the next push drops the oldest.
  std::vector<QueuedSample> full;
  for (int i = 0; i < 2000; ++i) {
    QueuedSample s;
    // The cast assigns only the PendingSample part of the QueuedSample. The owner belongs to the
    // derived type and has to be set separately.
    static_cast<PendingSample&>(s) = sample("s" + std::to_string(i), 1);
    s.owner = "user-1";
    full.push_back(std::move(s));
  }
  // The 2000 samples go straight into the file, sealed with the same test seal the queue was
  // created with. The push that follows can only see them by reading the file again, so this also
  // shows that the queue works from disk and not from a list kept in memory.
  ASSERT_TRUE(QueueFile(f.file(), kavrel::testing::queue_seal()).save(full));
  ASSERT_TRUE(f.queue->push(sample("newest")));
  auto now_full = f.queue->pending();
  // 2000 stored plus one pushed makes 2001, so exactly one has to go. It is "s0" at the front,
  // which leaves "s1" first and "newest" last.
  ASSERT_EQ(now_full.size(), kQueueCapacity);
  EXPECT_EQ(now_full.front().sample_id, "s1");
  EXPECT_EQ(now_full.back().sample_id, "newest");
}

// In both cases push still reports success. A sample dropped for lack of consent or of an account
// is a normal outcome for the caller, and the only trace is that no file appears.
TEST(TrainingQueue, NothingIsStoredWithoutConsentOrAccount) {
  struct Row {
    const char* name;
    bool consent;
    std::optional<std::string> account;
  } rows[] = {{"consent off", false, "user-1"}, {"nobody signed in", true, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new fixture for each row gives it an empty directory, so a file written by one row can't
    // be mistaken for the next row's.
    QueueFixture f;
    f.consent->store(row.consent);
    f.account = row.account;
    EXPECT_TRUE(f.queue->push(sample("a")));
    EXPECT_FALSE(fs::exists(f.file()));
  }
}

TEST(TrainingQueue, RemovalAttemptsAndPurge) {
  QueueFixture f;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(f.queue->push(sample(id)));
  // The unchanged write time shows that a removal matching nothing leaves the file alone. "A"
  // doesn't match the stored "a" because ids are compared with their case.
  const auto before = fs::last_write_time(f.file());
  ASSERT_TRUE(f.queue->remove_ids({"A", "zz"}));  // exact ids only; nothing written
  EXPECT_EQ(fs::last_write_time(f.file()), before);
  // Each call adds one to every id named in it. "b" is named once and "c" twice, hence the counts
  // 1 and 2 below.
  ASSERT_TRUE(f.queue->bump_attempts({"b", "c"}));
  ASSERT_TRUE(f.queue->bump_attempts({"c"}));
  ASSERT_TRUE(f.queue->remove_ids({"a"}));
  auto list = f.queue->pending();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(list[0].attempts, 1U);
  EXPECT_EQ(list[1].attempts, 2U);

  auto top = sample("top");
  // The largest 32-bit value. The counter has to stop there, since wrapping round to 0 would make
  // a sample that has failed countless times look new.
  top.attempts = 4294967295U;
  ASSERT_TRUE(f.queue->push(top));
  ASSERT_TRUE(f.queue->bump_attempts({"top"}));
  EXPECT_EQ(f.queue->pending().back().attempts, 4294967295U);

  // Purging deletes the file instead of saving an empty list. A second purge finds no file and
  // still succeeds, and the length then reads as 0.
  ASSERT_TRUE(f.queue->purge_all());
  EXPECT_FALSE(fs::exists(f.file()));
  EXPECT_TRUE(f.queue->purge_all());
  EXPECT_EQ(f.queue->len(), 0U);
}

std::unique_ptr<runtime::Runtime> make_runtime() {
  runtime::RuntimeOptions o;
  o.name = "train-test";
  o.worker_threads = 2;
  return std::move(*runtime::Runtime::create(o));
}

// The default body is a valid JSON object without a "results" member. The content type stays JSON
// even for a body like "<html>", so such a reply can be told apart only by parsing it.
devcloud::Response status(int code, std::string body = "{}") {
  devcloud::Response r;
  r.status = code;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Members are destroyed in reverse order of declaration, so sub goes before the runtime, the queue
// and the cloud it was built from. New members that sub depends on belong above it.
class Submitter : public ::testing::Test {
 protected:
  audio::testing::Cloud cloud;
  std::shared_ptr<TrainingService> service = TrainingService::install(cloud.handle.server());
  QueueFixture q;
  std::unique_ptr<runtime::Runtime> rt = make_runtime();
  std::shared_ptr<audio::testing::FakeTokens> tokens = std::make_shared<audio::testing::FakeTokens>();
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<TrainingSampleSubmitter> sub;

  // The token's subject is the same "user-1" that the queue fixture reports as the account, so
  // samples pushed with the defaults count as the signed-in user's and are sent.
  Submitter() {
    tokens->token = audio::testing::token_for("user-1");
    SubmitterOptions o;
    o.api_base = cloud.api_base;
    o.api_client = [this] { return cloud.api(); };
    // The submitter reads the same clock the queue stamps samples with. Moving q.clock therefore
    // ages the queued samples and the submitter's own timers together.
    o.wall_secs = [this] { return q.clock; };
    o.request_limit = std::chrono::seconds(5);
    sub = std::make_shared<TrainingSampleSubmitter>(q.queue, tokens, q.consent, paused, *rt, o);
  }
  // Sends at most one batch and waits for it to be settled. A failed ASSERT_TRUE in this helper
  // leaves only the helper, so the calling test carries on to its own checks.
  void submit() { ASSERT_TRUE(rt->block_on(sub->submit_batch())); }
  std::size_t posts() const { return cloud.requests(devcloud::training_routes::kSamplesPath).size(); }
};

// A batch is due at 20 samples, or once a sample has waited 10 seconds. 19 samples aged 5 s miss
// both limits, 20 samples aged 1 s meet the first, and a single sample turns due between 9 and 10
// s.
TEST_F(Submitter, WhenABatchIsDue) {
  struct Row {
    const char* name;
    int samples;
    std::uint64_t age;
    bool due;
  } rows[] = {{"19 samples 5 s old", 19, 5, false},
              {"20 samples 1 s old", 20, 1, true},
              {"one sample 10 s old", 1, 10, true},
              {"one sample exactly 9 s old", 1, 9, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The clock only moves forward from row to row, so samples left over from an earlier row would
    // be older than this row intends and could make it due.
    ASSERT_TRUE(q.queue->purge_all());
    for (int i = 0; i < row.samples; ++i) ASSERT_TRUE(q.queue->push(sample("s" + std::to_string(i), q.clock)));
    q.clock += row.age;
    EXPECT_EQ(sub->should_flush(), row.due);
  }
  paused->store(true);
  EXPECT_FALSE(sub->should_flush());
}

// One submit settles one batch, so 120 samples go out as 50, 50 and 20, with 70 left after the
// first and "s1050" at the front.
TEST_F(Submitter, BatchesOfFiftyOldestFirstAreSettledByTheReply) {
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(q.queue->push(sample("s" + std::to_string(1000 + i))));
  submit();
  EXPECT_EQ(q.queue->len(), 70U);
  EXPECT_EQ(q.queue->pending().front().sample_id, "s1050");
  EXPECT_EQ(sub->last_flush_secs(), q.clock);
  // The 70 samples left are well over the size limit of 20, so only the spacing since the last
  // flush holds the next one back.
  EXPECT_FALSE(sub->should_flush());  // 7 s spacing
  q.clock += 7;
  EXPECT_TRUE(sub->should_flush());
  submit();
  // No time passes between these two calls. The spacing is a rule of should_flush; submit_batch
  // itself sends whenever it is called here.
  submit();
  EXPECT_EQ(q.queue->len(), 0U);
  auto got = service->samples();
  ASSERT_EQ(got.size(), 120U);
  EXPECT_EQ(got.front().sample_id, "s1000");
  // What goes on the wire: sorted keys, without the queue's own fields.
  auto item = nlohmann::json::parse(got.front().body);
  EXPECT_FALSE(item.contains("queued_at"));
  EXPECT_FALSE(item.contains("attempts"));
  EXPECT_FALSE(item.contains("owner"));
  // Comparing the raw text instead of parsed JSON pins the key order and also shows that no
  // further field is sent.
  EXPECT_EQ(got.front().body,
            R"({"processing_mode":"asr_translate","sample_id":"s1000","source_lang":"en","source_text":"hello there",)"
            R"("target_lang":"de","translated_text":"hallo"})");
}

TEST_F(Submitter, RefusalsAndOddAnswers) {
  // left is the number of samples still queued after one submit, and attempts is the count
  // expected on each of them. backoff is an absolute second on the test clock, with 0 for none.
  struct Row {
    const char* name;
    devcloud::Response answer;
    std::size_t left;
    std::uint32_t attempts;
    bool paused;
    std::uint64_t backoff;
  };
  // The clock stands still for the whole test, so the 429 row can expect exactly t + 60. In the
  // last row "a" and "c" leave the queue, because a duplicate counts as delivered, while the
  // rejected "b" stays with one attempt.
  const std::uint64_t t = q.clock;
  const Row rows[] = {
      {"429 backs off", status(429), 3, 0, false, t + 60},
      {"403 pauses", status(403), 3, 0, true, 0},
      {"500 counts an attempt", status(500), 3, 1, false, 0},
      {"409 counts an attempt", status(409), 3, 1, false, 0},
      {"413 counts an attempt", status(413), 3, 1, false, 0},
      {"2xx garbage counts an attempt", status(200, "<html>"), 3, 1, false, 0},
      {"2xx with a repeated key counts an attempt", status(200, R"({"results":[],"results":[]})"), 3, 1, false, 0},
      {"accepted, rejected, duplicate",
       status(200, R"({"results":[{"sample_id":"a","status":"accepted"},{"sample_id":"b","status":"rejected"},)"
                   R"({"sample_id":"c","status":"duplicate"}]})"),
       1, 1, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(q.queue->purge_all());
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(q.queue->push(sample(id)));
    paused->store(false);
    SubmitterOptions o;
    o.api_base = cloud.api_base;
    o.api_client = [this] { return cloud.api(); };
    o.wall_secs = [this] { return q.clock; };
    // Backoff is kept in the submitter, so each row gets a new one and the wait set by the 429 row
    // can't reach the others. The queue and the paused flag are shared between rows and are reset
    // by hand above.
    sub = std::make_shared<TrainingSampleSubmitter>(q.queue, tokens, q.consent, paused, *rt, o);
    // Scripts the reply to the next samples request, in place of the service's default answer.
    service->push(Route::Samples, row.answer);
    submit();
    auto left = q.queue->pending();
    ASSERT_EQ(left.size(), row.left);
    for (const auto& s : left) EXPECT_EQ(s.attempts, row.attempts) << s.sample_id;
    EXPECT_EQ(paused->load(), row.paused);
    EXPECT_EQ(sub->backoff_until_secs(), row.backoff);
  }
}

// "later" is not a status the submitter knows, so each reply counts as a failed attempt although
// the HTTP status is 200. After seven the sample is still queued; the eighth removes it.
TEST_F(Submitter, AServiceThatKeepsFailingDropsTheSampleAfterEightAttempts) {
  ASSERT_TRUE(q.queue->push(sample("a")));
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(q.queue->len(), 1U) << i;
    service->push(Route::Samples, status(200, R"({"results":[{"sample_id":"a","status":"later"}]})"));
    submit();
  }
  EXPECT_EQ(q.queue->len(), 0U);
  EXPECT_EQ(posts(), 8U);
}

// The owner is recorded at push time, so changing q.account between pushes gives three samples
// with different owners. " USER-1 " still matches the token's "user-1" in spite of its spaces and
// capitals, while the sample of "user-2" is removed without reaching the service.
TEST_F(Submitter, OtherAccountsSamplesAreRemovedUnsent) {
  ASSERT_TRUE(q.queue->push(sample("mine")));
  q.account = "user-2";
  ASSERT_TRUE(q.queue->push(sample("theirs")));
  q.account = " USER-1 ";
  ASSERT_TRUE(q.queue->push(sample("mine-too")));
  submit();
  EXPECT_EQ(q.queue->len(), 0U);
  auto got = service->samples();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].sample_id, "mine");
  EXPECT_EQ(got[1].sample_id, "mine-too");

  // A token without a subject sends nothing.
  ASSERT_TRUE(q.queue->push(sample("later")));
  tokens->token = "not-a-token";
  submit();
  // Without a subject there is nobody to compare owners with, so the sample is kept for later
  // instead of being removed as someone else's. The single request counted is the earlier one that
  // carried both "mine" and "mine-too".
  EXPECT_EQ(q.queue->len(), 1U);
  EXPECT_EQ(posts(), 1U);
}

TEST_F(Submitter, TheTaskQueuesWhatTheSinkSendsAndFlushesWhenTheSinksAreGone) {
  auto channel = make_sink_channel(q.consent);
  // The outlet is a second sender on the same channel, which therefore stays open until both the
  // sink and the outlet are released.
  auto outlet = channel.sink->outlet();
  // Consent is read at the moment of each send: the sample refused here doesn't turn up later,
  // although consent is given again before the task runs.
  q.consent->store(false);
  EXPECT_FALSE(channel.sink->send(sample("dropped")));
  q.consent->store(true);
  EXPECT_TRUE(channel.sink->send(sample("a")));
  EXPECT_TRUE(outlet->send(sample("b")));
  // Both senders have to go before run is awaited, because the task ends when its senders are
  // gone. Two samples of age 0 meet neither flush limit, so what sends them is the final flush at
  // closing.
  channel.sink.reset();
  outlet.reset();
  SubmitterOptions o;
  o.api_base = cloud.api_base;
  o.api_client = [this] { return cloud.api(); };
  o.wall_secs = [this] { return q.clock; };
  ASSERT_TRUE(rt->block_on(TrainingSampleSubmitter::run(q.queue, channel.receiver, tokens, q.consent, paused, *rt, o)));
  auto got = service->samples();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].sample_id, "a");
  EXPECT_EQ(got[1].sample_id, "b");
  EXPECT_EQ(q.queue->len(), 0U);
  // The receiver is taken once.
  ASSERT_TRUE(rt->block_on(TrainingSampleSubmitter::run(q.queue, channel.receiver, tokens, q.consent, paused, *rt, o)));
}

TEST(MessageFeedback, RequestsAreCleanedAndWrittenInOrder) {
  // Eleven tags with one empty and one repeated leave nine. The limit of eight then cuts off "i",
  // and the rest keep the order of their first appearance.
  std::vector<std::string> tags{"a", "", "b", "a", "c", "d", "e", "f", "g", "h", "i"};
  EXPECT_EQ(clean_reason_tags(tags), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  // Surrounding spaces are trimmed and a blank correction becomes none at all. The limit of 10000
  // is inclusive, and a longer text is refused as a whole instead of being shortened.
  EXPECT_EQ(clean_correction(std::string("   ")), std::nullopt);
  EXPECT_EQ(clean_correction(std::string(" fixed ")), "fixed");
  EXPECT_EQ(clean_correction(std::string(10000, 'x'))->size(), 10000U);
  EXPECT_EQ(clean_correction(std::string(10001, 'x')), std::nullopt);
  // The id becomes a segment of the request path, so empty ids and those with slashes, question
  // marks or spaces are turned down.
  for (const char* bad : {"", "../x", "a/b", "a?b", "a b"}) EXPECT_FALSE(valid_sample_id(bad)) << bad;
  EXPECT_TRUE(valid_sample_id("0b7c6a1e-3f7a-4d2b-9d1e-2a3b4c5d6e7f"));

  FeedbackRequest r;
  r.sample_id = "s1";
  r.verdict = "bad";
  r.reason_tags = {"wrong"};
  r.feedback_latency_ms = 900;
  r.collection_metadata = json::Value{{"selection_reason", "user_flagged"}};
  // The members have a fixed order that isn't alphabetical, unlike the sorted keys of a submitted
  // sample, and only the fields set above are written.
  EXPECT_EQ(feedback_body(r),
            R"({"sample_id":"s1","verdict":"bad","reason_tags":["wrong"],"feedback_latency_ms":900,)"
            R"("collection_metadata":{"selection_reason":"user_flagged"}})");
}

TEST_F(Submitter, VerdictsAreRecordedRetriedPausedOrDropped) {
  // A sample the service knows, so its default answer records the verdict.
  ASSERT_TRUE(q.queue->push(sample("s1")));
  submit();
  // Verdicts run on this clock of their own, separate from q.clock, so the waits below can be
  // stepped through exactly.
  std::uint64_t t = 100;
  FeedbackOptions o;
  o.api_base = cloud.api_base;
  o.api_client = [this] { return cloud.api(); };
  o.now_secs = [&t] { return t; };
  auto fb = std::make_shared<FeedbackSubmitter>(tokens, *rt, o);
  auto verdict = [](std::string id) {
    FeedbackRequest r;
    r.sample_id = std::move(id);
    r.verdict = "good";
    return r;
  };
  auto tick = [&] { ASSERT_TRUE(rt->block_on(fb->tick())); };

  fb->enqueue(verdict("s1"));
  tick();
  EXPECT_TRUE(fb->backlog().empty());
  ASSERT_EQ(service->feedback().size(), 1U);
  EXPECT_EQ(service->feedback()[0].sample_id, "s1");

  // "pending" is retried after 4 s with one attempt counted.
  service->push(Route::Feedback, status(200, R"({"status":"pending"})"));
  fb->enqueue(verdict("s1"));
  tick();
  ASSERT_EQ(fb->backlog().size(), 1U);
  EXPECT_EQ(fb->backlog()[0].attempts, 1U);
  // not_before is an absolute time: with t at 100 the retry falls due at 104.
  EXPECT_EQ(fb->backlog()[0].not_before, t + 4);
  tick();  // not due yet: nothing sent
  EXPECT_EQ(service->feedback().size(), 1U);

  // 429 pauses every verdict for 60 s and keeps the attempt count.
  t += 4;
  service->push(Route::Feedback, status(429));
  // At 104 the verdict is due to the second, so a time equal to not_before already counts. The
  // pause that follows runs until 164.
  tick();
  EXPECT_EQ(fb->paused_until(), t + 60);
  ASSERT_EQ(fb->backlog().size(), 1U);
  EXPECT_EQ(fb->backlog()[0].attempts, 1U);

  // 403 drops everything queued.
  t += 60;
  // With "s1" still waiting from the 429, three verdicts are queued when the single 403 arrives,
  // and all three go.
  fb->enqueue(verdict("s2"));
  fb->enqueue(verdict("s3"));
  service->push(Route::Feedback, status(403));
  tick();
  EXPECT_TRUE(fb->backlog().empty());

  // Another 4xx drops the one verdict; an id that cannot be a path segment is never sent.
  const auto before = cloud.requests("/api/v1/training/samples/").size();
  // No answer is scripted for "unknown", so the service replies by itself and refuses an id it has
  // no sample for. That is the one extra request counted below; "../../admin" is dropped before
  // any request is made.
  fb->enqueue(verdict("unknown"));
  tick();
  fb->enqueue(verdict("../../admin"));
  tick();
  EXPECT_TRUE(fb->backlog().empty());
  EXPECT_EQ(cloud.requests("/api/v1/training/samples/").size(), before + 1);

  // The 65th verdict pushes out the oldest; a second verdict for a sample replaces the first.
  for (int i = 0; i < 65; ++i) fb->enqueue(verdict("v" + std::to_string(i)));
  // "v0" to "v64" are 65 verdicts for 64 places, so "v0" is pushed out and "v1" leads. That puts
  // "v5" at index 4, where its replacement also lands: a verdict is replaced in place, whereas the
  // sample queue moves a replaced sample to the end.
  EXPECT_EQ(fb->backlog().size(), 64U);
  EXPECT_EQ(fb->backlog().front().request.sample_id, "v1");
  auto again = verdict("v5");
  again.verdict = "bad";
  fb->enqueue(again);
  EXPECT_EQ(fb->backlog().size(), 64U);
  EXPECT_EQ(fb->backlog()[4].request.verdict, "bad");
}

TEST_F(Submitter, AVerdictIsGivenUpAtItsEighthFailure) {
  std::uint64_t t = 0;
  FeedbackOptions o;
  o.api_base = cloud.api_base;
  o.api_client = [this] { return cloud.api(); };
  o.now_secs = [&t] { return t; };
  FeedbackSubmitter fb(tokens, *rt, o);
  FeedbackRequest r;
  r.sample_id = "s9";
  r.verdict = "bad";
  fb.enqueue(r);
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(fb.backlog().size(), 1U) << i;
    service->push(Route::Feedback, status(500));
    // 100 seconds is longer than the wait after a failure, so every tick finds the verdict due and
    // sends it. With a smaller step some ticks would send nothing and the eight failures would not
    // be reached.
    t += 100;
    ASSERT_TRUE(rt->block_on(fb.tick()));
  }
  EXPECT_TRUE(fb.backlog().empty());
}

}  // namespace
}  // namespace kavrel::client::training_sample
