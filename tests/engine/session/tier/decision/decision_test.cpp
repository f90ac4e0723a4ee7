// The tier decision over scripted machine states: what it publishes (model
// choice, selector), what it starts (downloads, fetches, loads, cloud checks,
// a new decision through the hook), its log lines and its host events.

#include "engine/session/tier/decision.h"

#include "engine/asr/qwen/cloud/routed_backend.h"
#include "engine/asr/qwen/cloud/session.h"
#include "tests/engine/asr/qwen/scripted_route_env.h"
#include "tests/engine/session/tier/decision/tier_fixture.h"

// The rows name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavrel::session::tier::test {
namespace {

namespace cloud = asr::cloud;
namespace model_select = asr::qwen::model_select;
using model_select::LargeNotChosen;
using model_select::AsrRoute;
using Kind = cloud::availability::Verdict::Kind;

// Declared ahead because the two types refer to each other: Row holds a setup function that takes
// a TierDecision&, and TierDecision takes Row as its test parameter. A reference inside
// std::function needs no more than this declaration.
class TierDecision;

// Records a verdict of the given kind and age.
void verdict(Kind kind, std::chrono::seconds age = std::chrono::seconds(5)) {
  // The age is taken off the present time, so a row can place a verdict in the past without
  // waiting. An age of 200 s makes the stale row expect a re-check, while 30 s still lets the
  // cloud serve.
  const auto at = cloud::Clock::now() - age;
  // At most one of the three branches runs. A kind other than these records nothing and leaves the
  // availability state as it was.
  if (kind == Kind::Checking) cloud::availability::record_checking(at);
  if (kind == Kind::Available) cloud::availability::record_available(at);
  if (kind == Kind::Failed) cloud::availability::record_failed("network", at);
}

// One machine state and what the decision must do with it. The table below fills the fields by
// position, so a field inserted in the middle shifts the values after it; new fields belong at the
// end, with a default that suits the rows that omit them.
struct Row {
  const char* name;
  std::function<void(TierDecision&)> setup;
  DecisionEnd end;
  // Empty where the decision must end before the rules produce flags, as in the rows that end with
  // CloudCheckStarted or CloudStopped.
  std::optional<TierFlags> flags;  // prefer, fetch, cloud_fetch, legacy, release, load
  bool large = false;
  LargeNotChosen reason = LargeNotChosen::None;
  AsrRoute route = AsrRoute::Local;
  CloudAction action = CloudAction::Nothing;
  // Holds cpu_only, timeout_s and notice, in that order: {false, 8, false} is a check with an 8 s
  // timeout and no notice. When it is empty the report must carry no check either.
  std::optional<FirstCheckArgs> first_check;
  // Each line has to appear in the log, but further lines do not fail the row. The events below
  // are stricter: they are compared as a whole list.
  std::vector<std::string> log_lines;
  std::vector<std::string> events;  // host event names, in order, once the started work ended
};
// Test names show the row's name, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// The fixture for the table. Its helpers are public because the setup functions are plain lambdas
// outside the class and reach the fixture through the reference they are given.
class TierDecision : public TierFixture, public ::testing::WithParamInterface<Row> {
 public:
  // Checks start and record their arguments; `started` is what the starter answers.
  void starter(bool started) {
    // The starter captures `this` to fill checks_, so it must not be called once the fixture is
    // gone. It runs no check itself; returning false plays the case where a check cannot be
    // started.
    cloud::availability::set_check_starter([this, started](const cloud::availability::CheckRequest& r) {
      checks_.push_back({r.cpu_only, r.timeout_s, r.notice});
      return started;
    });
  }
  // Lets a setup lambda raise the flag that the TEST_F bodies below set directly. Whether a load
  // starts hangs on it: the same capable machine with its decoder loads when busy and does not
  // when idle.
  void busy() { busy_ = true; }
  // A capable machine with the llama.cpp run-time, the 0.6B decoder and Qwen3-ASR for every language.
  void local_machine() {
    runtime_present();
    capable_gpu();
    qwen_serves_every_language();
    install_small_decoder();
    no_automatic_download();
  }
  // No GPU figure (probe failed: low capability), the run-time present, the cloud recognizer configured.
  void cloud_machine() {
    // Differs from local_machine by leaving out capable_gpu and install_small_decoder and by
    // configuring the cloud. That moves the expected reason against the large model from Assets to
    // VramTotal, and the route from Local to Split.
    runtime_present();
    qwen_serves_every_language();
    cloud_configured();
    no_automatic_download();
  }
  std::vector<FirstCheckArgs> checks_;
};

TEST_P(TierDecision, PublishesStartsLogsAndEmits) {
  const Row& row = GetParam();
  // Setup runs before the log capture begins, so a line found later comes from the decision or the
  // work it started, not from preparing the machine.
  row.setup(*this);
  testing::CapturedLog log(log::Level::info);
  const DecisionReport report = decide_session_tier_report(context_);

  EXPECT_EQ(report.end, row.end);
  // An assertion rather than an expectation, because the block below dereferences report.flags
  // whenever the row has flags.
  ASSERT_EQ(report.flags.has_value(), row.flags.has_value());
  if (row.flags) {
    const TierFlags& f = *report.flags;
    EXPECT_EQ(f.prefer_qwen, row.flags->prefer_qwen);
    EXPECT_EQ(f.fetch_decoder, row.flags->fetch_decoder);
    EXPECT_EQ(f.cloud_fetch, row.flags->cloud_fetch);
    EXPECT_EQ(f.queue_legacy, row.flags->queue_legacy);
    EXPECT_EQ(f.release, row.flags->release);
    EXPECT_EQ(f.load, row.flags->load);
    // The flag in the report is not enough: the selector must have received the same value. The
    // two checks after it demand that queueing and loading really started wherever the flags ask
    // for them, and nowhere else.
    EXPECT_EQ(selector_->prefer_qwen(), row.flags->prefer_qwen);
    EXPECT_EQ(report.legacy_queued, row.flags->queue_legacy);
    EXPECT_EQ(report.load_started, row.flags->load);
  }
  // Read after the decision returns, so this is the published choice. Rows that stop early still
  // expect one, which means the choice is published before the cloud step can end the run.
  const auto choice = model_select::current_choice();
  EXPECT_EQ(choice.spec->id, (row.large ? asr::qwen::QWEN3_ASR_1_7B : asr::qwen::QWEN3_ASR_0_6B).id);
  // Reasons, routes and actions are compared by name, so that a failed row prints words instead of
  // enum numbers.
  EXPECT_EQ(model_select::reason_name(choice.reason), model_select::reason_name(row.reason));
  EXPECT_EQ(model_select::route_name(choice.route), model_select::route_name(row.route));
  EXPECT_EQ(cloud_action_name(report.cloud_action), cloud_action_name(row.action));
  EXPECT_EQ(report.first_check, row.first_check);
  if (row.first_check) {
    // Must stop the test on a mismatch, since checks_[0] is read next. Exactly one call also shows
    // that a refused start is not tried again within the same decision.
    ASSERT_EQ(checks_.size(), 1u);
    EXPECT_EQ(checks_[0], *row.first_check);
  }

  // Work the decision started on the runtime: the Legacy queue asks for the rows of "en" and "de";
  // a load ends with "ready" or "failed".
  if (report.legacy_queued) {
    // The queue is filled on the runtime after the decision has returned, so the test waits for
    // two calls before comparing. The comparison then covers the full list, including its order.
    EXPECT_TRUE(eventually([&] { return resources_->calls().size() >= 2; }));
    EXPECT_EQ(resources_->calls(),
              (std::vector<std::string>{"background asr/zipformer-en", "background asr/fast-conformer-de-int8"}));
  }
  if (report.load_started) {
    // Waits for the expected number of events, since the closing status is sent when the load
    // ends. Without the wait the comparison below could see just the first status.
    EXPECT_TRUE(eventually([&] { return sink_->events().size() >= row.events.size(); }));
  }
  EXPECT_EQ(event_names(), row.events);
  for (const std::string& line : row.log_lines)
    EXPECT_TRUE(eventually([&] { return log.contains(line); })) << line;
  // The published choice is no load: the log's reader meets a Qwen3-ASR model only where one loads.
  EXPECT_FALSE(log.contains("Qwen3-ASR choice"));
}

// The local decoder is fetched only where the catalogue can give it: a catalogue known to list no
// 0.6B decoder (make run's, whose sessions run Whisper) is not asked, and the log names no decoder.
TEST_F(TierFixture, TheLocalDecoderIsFetchedOnlyWhereTheCatalogueListsIt) {
  // `fetched` says whether a download really starts. An unknown catalogue counts as able to give
  // the decoder; a known one must list both the encoder and the decoder slot.
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> catalogue;
    bool fetched;
  } cases[] = {
      {"catalogue not known yet", std::nullopt, true},
      {"listed with its encoder",
       std::vector<std::string>{std::string(asr::qwen::QWEN3_ASR_0_6B.encoder_slot),
                                std::string(asr::qwen::QWEN3_ASR_0_6B.decoder_slot)},
       true},
      {"the decoder without its encoder", std::vector<std::string>{std::string(asr::qwen::QWEN3_ASR_0_6B.decoder_slot)},
       false},
      {"listed neither (Whisper only)", std::vector<std::string>{"asr/whisper-tiny"}, false},
  };
  // A capable machine without the decoder, busy: the rules ask for the fetch.
  runtime_present();
  capable_gpu();
  qwen_serves_every_language();
  no_automatic_download();
  // With busy set and no decoder installed the rules want the fetch in every case, so the
  // catalogue is the one thing that changes the outcome.
  busy_ = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resources_->known_catalogue = c.catalogue;
    // A new capture for each case. The checks that a line is absent would otherwise meet the lines
    // of an earlier case that did fetch.
    testing::CapturedLog log(log::Level::info);
    const DecisionReport report = decide_session_tier_report(context_);
    ASSERT_TRUE(report.flags.has_value());
    // The flag states what the rules want and stays true even for the Whisper-only catalogue.
    // decoder_fetch_started, checked next, states what was done about it.
    EXPECT_TRUE(report.flags->fetch_decoder);
    EXPECT_EQ(report.decoder_fetch_started, c.fetched);
    // A fetch that started ends at once here (automatic downloads are off) and says so.
    if (c.fetched) {
      // Besides checking the text, this waits for the started fetch to end before the next case
      // replaces the catalogue.
      EXPECT_TRUE(eventually([&] { return log.contains("[ASR-MODE] local decoder not downloaded: "); }));
    } else {
      EXPECT_FALSE(log.contains("local decoder"));
      EXPECT_FALSE(log.contains("qwen3-asr"));
    }
  }
}

// Reads, in the order of TierFlags, as queue_legacy and release set and the rest clear. It is
// shared by the rows where neither the local model nor the cloud can serve: no cloud at all, a
// check that cannot start, and a failed verdict.
const TierFlags kUnservedStandard{false, false, false, true, true, false};

// Rows leave out trailing fields that keep Row's defaults: the cloud-failed row stops after its
// route and so expects no cloud action, no check, no log lines and no events. Tests are named by
// position, row0, row1 and so on, so inserting a row renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Machines, TierDecision,
    ::testing::Values(
        Row{"this machine: no run-time, no GPU, no cloud, Standard",
            [](TierDecision&) {},
            DecisionEnd::Completed,
            kUnservedStandard,
            false,
            LargeNotChosen::CloudUnavailable,
            AsrRoute::Split,
            CloudAction::Nothing,
            std::nullopt,
            {"[ASR-MODE] low-capability hardware and the cloud is not serving: Standard is not run locally; Legacy "
             "serves the languages it has",
             "[ASR-MODE] Legacy serves de this session; queued its model download"},
            {}},
        Row{"this machine in the Legacy mode: nothing queued, Qwen3-ASR released",
            [](TierDecision& t) { t.settings_edit([](Settings& s) { s.models.asr_mode = "legacy"; }); },
            DecisionEnd::Completed,
            TierFlags{false, false, false, false, true, false},
            false,
            LargeNotChosen::CloudUnavailable,
            AsrRoute::Split},
        Row{"capable machine with the decoder, busy: Qwen3-ASR loads",
            [](TierDecision& t) {
              // The load flag is set and the load starts, yet it ends as unavailable because the
              // manifest has no such resource. Hence two status events: one when loading begins
              // and one when it fails.
              t.local_machine();
              t.busy();
            },
            DecisionEnd::Completed,
            TierFlags{true, false, false, false, false, true},
            false,
            LargeNotChosen::Assets,
            AsrRoute::Local,
            CloudAction::Nothing,
            std::nullopt,
            {"[ASR] Qwen3-ASR serves a configured language (en, de); loading qwen3-asr-0.6b (local; large not chosen: "
             "assets), accurate=true",
             "[ASR] Qwen biasing: none (no game detected)",
             "[ASR] Qwen3-ASR is not in the manifest (no such resource); the tier stays unavailable"},
            {"pipeline-init-status", "pipeline-init-status"}},
        Row{"capable machine with the decoder, nothing busy: never loaded",
            [](TierDecision& t) { t.local_machine(); },
            DecisionEnd::Completed,
            TierFlags{true, false, false, false, false, false},
            false,
            LargeNotChosen::Assets,
            AsrRoute::Local},
        Row{"capable machine without the decoder: fetch it, queue Legacy, no load",
            [](TierDecision& t) {
              // Spells out local_machine without install_small_decoder. The missing decoder turns
              // on fetch_decoder and queue_legacy and turns off load, while Qwen3-ASR stays
              // preferred.
              t.runtime_present();
              t.capable_gpu();
              t.qwen_serves_every_language();
              t.no_automatic_download();
              t.busy();
            },
            DecisionEnd::Completed,
            TierFlags{true, true, false, true, false, false},
            false,
            LargeNotChosen::Assets,
            AsrRoute::Split,
            CloudAction::Nothing,
            std::nullopt,
            {"[ASR-MODE] local decoder not downloaded: automatic local model downloads are disabled"}},
        Row{"cloud, no verdict, busy: first check on a low-capability machine ends the run",
            [](TierDecision& t) {
              t.cloud_machine();
              t.busy();
              // An accepted check ends the decision at once, so the row has no flags. The next row
              // changes only this answer to false: the action and its arguments stay the same, but
              // the run goes on to the rules.
              t.starter(true);
            },
            DecisionEnd::CloudCheckStarted,
            std::nullopt,
            false,
            LargeNotChosen::VramTotal,
            AsrRoute::Split,
            CloudAction::FirstCheck,
            FirstCheckArgs{false, 8, false}},
        Row{"cloud, no verdict, the check cannot start: the rules run unserved",
            [](TierDecision& t) {
              t.cloud_machine();
              t.busy();
              t.starter(false);
            },
            DecisionEnd::Completed,
            kUnservedStandard,
            false,
            LargeNotChosen::VramTotal,
            AsrRoute::Split,
            CloudAction::FirstCheck,
            FirstCheckArgs{false, 8, false}},
        Row{"cloud, no verdict, nothing busy: stop",
            [](TierDecision& t) { t.cloud_machine(); },
            DecisionEnd::CloudStopped,
            std::nullopt,
            false,
            LargeNotChosen::VramTotal,
            AsrRoute::Split,
            CloudAction::Stop},
        Row{"cloud checking: stop before the rules",
            [](TierDecision& t) {
              t.cloud_machine();
              t.busy();
              // A check already under way stops the decision even though the machine is busy, and
              // no second check is expected.
              verdict(Kind::Checking);
            },
            DecisionEnd::CloudStopped,
            std::nullopt,
            false,
            LargeNotChosen::VramTotal,
            AsrRoute::Split,
            CloudAction::Stop},
        Row{"cloud available, busy, low capability: loaded through the cloud with the hardware notice",
            [](TierDecision& t) {
              t.cloud_machine();
              t.busy();
              // Uses the default age of 5 s, fresh enough to be served without a re-check. The
              // hardware notice comes before both load statuses, and its reason is probe_failed
              // because the machine gives no GPU figure.
              verdict(Kind::Available);
            },
            DecisionEnd::Completed,
            TierFlags{true, false, false, false, false, true},
            false,
            LargeNotChosen::VramTotal,
            AsrRoute::Split,
            CloudAction::Nothing,
            std::nullopt,
            {"[ASR-MODE] low-capability hardware: asr-cloud-hardware-default {\"reason\":\"probe_failed\"}"},
            {"asr-cloud-hardware-default", "pipeline-init-status", "pipeline-init-status"}},
        Row{"cloud failed: no action, unserved",
            [](TierDecision& t) {
              t.cloud_machine();
              t.busy();
              // A recorded failure differs from having no verdict: no check is started, and the
              // decision runs to its end with the unserved flags.
              verdict(Kind::Failed);
            },
            DecisionEnd::Completed,
            kUnservedStandard,
            false,
            LargeNotChosen::VramTotal,
            AsrRoute::Split},
        Row{"capable, decoder preferred, busy, stale available verdict: re-check",
            [](TierDecision& t) {
              t.local_machine();
              t.cloud_configured();
              t.busy();
              t.starter(true);
              // At 200 s the verdict no longer counts as it stands. The re-check carries a timeout
              // of 3 s, against 8 s for the first check on the low-capability machine, and it too
              // ends the run without flags.
              verdict(Kind::Available, std::chrono::seconds(200));
            },
            DecisionEnd::CloudCheckStarted,
            std::nullopt,
            false,
            LargeNotChosen::Assets,
            AsrRoute::Local,
            CloudAction::ReCheck,
            FirstCheckArgs{false, 3, false}},
        Row{"capable, decoder preferred, busy, fresh available verdict: the cloud serves, no notice",
            [](TierDecision& t) {
              t.local_machine();
              t.cloud_configured();
              t.busy();
              // Together with the row above this fixes the age limit only loosely: 30 s must be
              // accepted and 200 s refused. No hardware notice is expected, since this machine is
              // capable.
              verdict(Kind::Available, std::chrono::seconds(30));
            },
            DecisionEnd::Completed,
            TierFlags{true, false, false, false, false, true},
            false,
            LargeNotChosen::Assets,
            AsrRoute::Local,
            CloudAction::Nothing,
            std::nullopt,
            {},
            {"pipeline-init-status", "pipeline-init-status"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return "row" + std::to_string(info.index); });

TEST_F(TierFixture, LoadReportsReadyWhenTheLoaderPublishesABackend) {
  auto& t = *this;
  t.runtime_present();
  t.capable_gpu();
  t.qwen_serves_every_language();
  t.install_small_decoder();
  t.no_automatic_download();
  busy_ = true;
  // Ten characters, counting the comma (4 + 1 + 5). The loader below must receive the text
  // unchanged, and the log line checked at the end gives only its length.
  context_.biasing_text = "Ashe,Baron";
  // Replaces the real load. The loader has to publish the backend itself; an empty optional
  // reports success, while a string, as in the notice test below, reports a failure.
  asr::qwen::loader::set_backend_loader([](asr::qwen::QwenRuntimeState& rt, std::string_view bias) {
    EXPECT_EQ(bias, "Ashe,Baron");
    rt.publish_backend(std::make_shared<FakeBackend>("qwen3-asr-0.6b"));
    return std::optional<std::string>();
  });
  testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(decide_session_tier_report(context_).load_started);
  ASSERT_TRUE(eventually([&] { return sink_->events().size() == 2; }));
  EXPECT_EQ(sink_->events()[0].second, R"({"component":"qwen-local","status":"loading"})");
  EXPECT_EQ(sink_->events()[1].second, R"({"component":"qwen-local","status":"ready"})");
  // Waited for separately from the events, so the test does not depend on whether the selector is
  // marked before or after the ready status goes out.
  EXPECT_TRUE(eventually([&] { return selector_->qwen_loaded(); }));
  EXPECT_TRUE(log.contains("[ASR] Qwen biasing: 10 chars"));
}

TEST_F(TierFixture, AResidentBackendOfTheOtherSizeIsReleasedWhenIdleAndFollowedWhenBusy) {
  runtime_present();
  capable_gpu();
  qwen_serves_every_language();
  install_small_decoder();
  no_automatic_download();
  // The resident model is set up in two places, the runtime that holds the backend and the
  // selector's loaded flag. The idle run must clear both.
  runtime_->publish_backend(std::make_shared<FakeBackend>("qwen3-asr-1.7b"));
  selector_->set_qwen_loaded(true);

  // Busy: the published choice follows the resident backend, pinned.
  busy_ = true;
  // The busy run comes first because it must leave the 1.7B backend in place for the idle run. The
  // machine's own choice would be the 0.6B model, as the idle run shows.
  DecisionReport busy_run = decide_session_tier_report(context_);
  EXPECT_EQ(busy_run.end, DecisionEnd::Completed);
  EXPECT_EQ(model_select::current_choice().spec->id, "qwen3-asr-1.7b");
  EXPECT_TRUE(model_select::choice_pinned());
  EXPECT_TRUE(runtime_->has_backend());

  // Idle: released, and a new decision is asked for through the hook.
  busy_ = false;
  // Both counters are read just before the idle run, so the checks below measure that run alone:
  // one generation step for the release and one spawned job for the follow-up decision.
  const auto generation = runtime_->generation();
  const auto spawned_before = spawned_count();
  testing::CapturedLog log(log::Level::info);
  DecisionReport idle_run = decide_session_tier_report(context_);
  EXPECT_EQ(idle_run.end, DecisionEnd::ReleasedResident);
  EXPECT_FALSE(idle_run.flags.has_value());
  EXPECT_TRUE(log.contains("[ASR-MODE] releasing the resident qwen3-asr-1.7b backend: the next start runs qwen3-asr-0.6b"));
  EXPECT_FALSE(runtime_->has_backend());
  EXPECT_EQ(runtime_->generation(), generation + 1);
  EXPECT_FALSE(selector_->qwen_loaded());
  EXPECT_FALSE(model_select::choice_pinned());
  EXPECT_EQ(model_select::current_choice().spec->id, "qwen3-asr-0.6b");
  EXPECT_EQ(spawned_count(), spawned_before + 1);
  // Stays at 1 because the spawned job is recorded but not run here. The hook test below shows
  // that running the job brings the counter back to 0.
  EXPECT_EQ(asr::tier_hook::tier_work(), 1);
}

TEST_F(TierFixture, APinnedChoiceIsKeptWhileBusyAndRecomputedWhenIdle) {
  // Made to differ from what this machine would get, the 1.7B model with no reason against it, so
  // that keeping the choice and recomputing it cannot look alike.
  const model_select::ModelChoice pinned{&asr::qwen::QWEN3_ASR_1_7B, LargeNotChosen::None, AsrRoute::Split, false, false};
  // The second argument pins the choice. No backend is published in this test, so the pin alone
  // has to hold the choice while busy.
  model_select::publish_choice(pinned, true);
  busy_ = true;
  static_cast<void>(decide_session_tier_report(context_));
  EXPECT_EQ(model_select::current_choice(), pinned);
  EXPECT_TRUE(model_select::choice_pinned());
  busy_ = false;
  static_cast<void>(decide_session_tier_report(context_));
  EXPECT_EQ(model_select::current_choice().spec->id, "qwen3-asr-0.6b");
  EXPECT_FALSE(model_select::choice_pinned());
}

TEST_F(TierFixture, TheHookRunsANewDecisionAndBalancesTheTierWorkCounter) {
  // A plain decision must spawn nothing. This also makes sure that the single job found below
  // comes from notify().
  static_cast<void>(decide_session_tier_report(context_));
  ASSERT_EQ(spawned_count(), 0u);
  asr::tier_hook::notify();
  // The counter rises when the job is queued, not when it starts, so waiting work is already
  // counted.
  EXPECT_EQ(asr::tier_hook::tier_work(), 1);
  std::function<void()> job;
  {
    std::lock_guard lock(spawned_lock_);
    ASSERT_EQ(spawned_.size(), 1u);
    // The job is copied under the lock and run after the lock is released, so that the decision
    // does not run with the fixture's mutex held.
    job = spawned_[0];
  }
  // Capture starts only now, after the first decision, so the line checked below can come from
  // nothing but the job.
  testing::CapturedLog log(log::Level::info);
  job();
  EXPECT_EQ(asr::tier_hook::tier_work(), 0);
  EXPECT_TRUE(log.contains("Standard is not run locally"));
}

TEST_F(TierFixture, TheHardwareDefaultNoticeIsSentOncePerInstallation) {
  runtime_present();
  qwen_serves_every_language();
  cloud_configured();
  no_automatic_download();
  busy_ = true;
  // Each decision's load fails the same way, leaving the cloud's verdict as it is.
  asr::qwen::loader::set_backend_loader(
      [](asr::qwen::QwenRuntimeState&, std::string_view) { return std::optional<std::string>("no local decoder"); });
  cloud::availability::record_available(cloud::Clock::now());
  // Counts the notice among all events sent so far, because the load statuses of each decision are
  // in the same list.
  auto notices = [&] {
    int n = 0;
    for (const auto& name : event_names()) n += name == "asr-cloud-hardware-default";
    return n;
  };
  EXPECT_TRUE(decide_session_tier_report(context_).notice_sent);
  EXPECT_TRUE(cloud::notice::load_notice_state().hardware_default_shown);
  // Three events: the notice and then the two statuses of the failing load. The wait is needed
  // before events()[0] is read.
  ASSERT_TRUE(eventually([&] { return sink_->events().size() == 3; }));
  EXPECT_EQ(sink_->events()[0].second, R"({"reason":"probe_failed"})");
  // Another qualifying decision, also after a restart (the state is read from the file again).
  EXPECT_FALSE(decide_session_tier_report(context_).notice_sent);
  // Setting the folder again stands for a restart. The third decision must therefore learn from
  // the file that the notice was shown.
  cloud::notice::set_folder(temp_->path() / "notice");
  EXPECT_FALSE(decide_session_tier_report(context_).notice_sent);
  EXPECT_EQ(notices(), 1);
  // The count is 3 + 2 + 2: the later decisions add only their two load statuses. Waiting for it
  // also lets the last load end before the fixture is torn down.
  EXPECT_TRUE(eventually([&] { return sink_->events().size() == 7; }));
}

TEST_F(TierFixture, WithoutASinkNoEventIsSentAndTheNoticeStaysUnshown) {
  runtime_present();
  qwen_serves_every_language();
  cloud_configured();
  no_automatic_download();
  busy_ = true;
  cloud::availability::record_available(cloud::Clock::now());
  // Only the context's sink is dropped; the rest matches a machine that qualifies for the notice.
  // The load must start all the same, and the shown flag must stay false because nothing was sent.
  context_.sink.reset();
  const DecisionReport report = decide_session_tier_report(context_);
  EXPECT_TRUE(report.load_started);
  EXPECT_FALSE(report.notice_sent);
  EXPECT_FALSE(cloud::notice::load_notice_state().hardware_default_shown);
}

TEST_F(TierFixture, ReleaseWhenUnusedFollowsTheModeAndTheRoutedLanguages) {
  runtime_present();
  int set_mode_runs = 0;
  // Counts its runs and changes nothing. The mode found in the settings afterwards was therefore
  // stored by release_qwen_if_unused, not by this callback.
  auto set_mode = [&]() -> boost::asio::awaitable<void> {
    ++set_mode_runs;
    co_return;
  };
  struct Case {
    const char* mode;
    bool extended;  // Qwen3-ASR serves the languages in the Legacy tier
    const char* line;
    bool released;
    // Checked only in the legacy cases. In the standard case it merely decides the value the
    // selector starts from.
    bool prefer;
  };
  const Case cases[] = {
      {"legacy", false, "[ASR-MODE] no mode or language routes to Qwen3-ASR; releasing it", true, false},
      {"legacy", true, "[ASR-MODE] Responsive selected, but an adopted language is configured; keeping Qwen3-ASR loaded",
       false, false},
      // The standard mode decides again: nothing routes to Qwen3-ASR, so the decision releases it.
      {"standard", false, "[ASR] no configured language routes to Qwen3-ASR; releasing it", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    // The first predicate refuses every language in all cases; the second follows `extended`. That
    // alone separates the two legacy cases, one releasing the backend and the other keeping it.
    set_qwen_languages({[](std::string_view) { return false; },
                        c.extended ? std::function<bool(std::string_view)>([](std::string_view) { return true; })
                                   : std::function<bool(std::string_view)>([](std::string_view) { return false; })});
    // Published again for each case, because an earlier case may have released the backend.
    runtime_->publish_backend(std::make_shared<FakeBackend>("qwen3-asr-0.6b"));
    selector_->set_qwen_loaded(true);
    // Starts from the opposite of the expected value, so the legacy check below passes only if the
    // call really writes the preference.
    selector_->set_prefer_qwen(!c.prefer);
    Settings next = *context_.settings->current();
    next.models.asr_mode = c.mode;
    testing::CapturedLog log(log::Level::info);
    const int runs_before = set_mode_runs;
    ASSERT_TRUE(rt_->block_on(release_qwen_if_unused(next, context_, set_mode)).has_value());
    EXPECT_EQ(set_mode_runs, runs_before + 1);
    EXPECT_EQ(context_.settings->current()->models.asr_mode, c.mode);
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(!runtime_->has_backend(), c.released);
    EXPECT_EQ(!selector_->qwen_loaded(), c.released);
    if (std::string_view(c.mode) == "legacy") {
      EXPECT_EQ(selector_->prefer_qwen(), c.prefer);
    } else {
      // The decision fetches the decoder it lacks and releases Qwen3-ASR in one go: the fetch
      // ends as not downloaded (this store has no decoder), never as a ready decoder that
      // starts another decision.
      EXPECT_TRUE(eventually([&] { return log.contains("[ASR-MODE] local decoder not downloaded"); }));
      EXPECT_FALSE(log.contains("[ASR-MODE] local decoder ready"));
    }
    // No follow-up decision may be left pending in any case, including the standard one, where a
    // decision has already run.
    EXPECT_EQ(asr::tier_hook::tier_work(), 0);
  }
}

}  // namespace
}  // namespace kavrel::session::tier::test

namespace kavrel::session::tier::test {
namespace {

// With the cloud up and the processor decoder resident, the decision asks the published routed
// recognizer to release that decoder.
TEST_F(TierFixture, AnAvailableCloudReleasesTheResidentProcessorDecoder) {
  namespace router = asr::qwen::cloud::router;
  runtime_present();
  qwen_serves_every_language();
  cloud_configured();
  no_automatic_download();
  busy_ = true;
  cloud::availability::record_available(cloud::Clock::now());
  // Marks the resident decoder as the processor's. Together with the available verdict and the
  // published routed recognizer, this is the state in which the decision must choose
  // CloudOnlySwitch.
  runtime_->cpu_decoder = true;
  runtime_->publish_backend(std::make_shared<FakeBackend>("qwen3-asr-0.6b"));

  asr::qwen::cloud::SessionConfig config;
  config.gateway_url = "ws://127.0.0.1:1/v1/stream";
  std::optional<asr::qwen::cloud::SessionHandle> session = asr::qwen::cloud::spawn_session_thread(config);
  // Moves the session's retry time one hour ahead (3'600'000 ms), far past the end of the test.
  session->shared_status()->retry_at_ms.store(asr::qwen::cloud::now_ms() + 3'600'000);
  auto routed = std::make_shared<router::RoutedBackend>(
      std::make_shared<FakeBackend>("qwen3-asr-0.6b"), std::make_shared<asr::qwen::cloud::CloudRoute>(*session, nullptr),
      std::make_shared<asr::qwen::cloud::fakes::ScriptedRouteEnv>(), /*cpu_only=*/true);
  // Held by a shared pointer that the switch copies, so the counter outlives a late call, and
  // atomic because the switch may run on another thread than the one polling it.
  auto released = std::make_shared<std::atomic<int>>(0);
  // Stands in for the real release and only counts, so the test shows that the switch is asked
  // for, not that a decoder is freed.
  router::set_cloud_only_switch(*routed, std::make_shared<const router::CloudOnlySwitch>(
                                             [released](const std::shared_ptr<router::RoutedBackend>&) { ++*released; }));
  // The decision is not handed the recognizer; it can only find it here, so publishing has to come
  // before the decision.
  router::publish_routed(routed);

  const DecisionReport report = decide_session_tier_report(context_);
  EXPECT_EQ(cloud_action_name(report.cloud_action), cloud_action_name(CloudAction::CloudOnlySwitch));
  EXPECT_TRUE(eventually([&] { return released->load() == 1; }));

  // Takes things down from the outside in: unpublish, drop the recognizer whose route was built on
  // the session, then drop the session. The last line waits for the session thread to end, so that
  // it does not run on into the next test.
  router::publish_routed(nullptr);
  routed.reset();
  session.reset();
  EXPECT_TRUE(eventually([] { return asr::qwen::cloud::live_session_threads() == 0; }));
}

}  // namespace
}  // namespace kavrel::session::tier::test
