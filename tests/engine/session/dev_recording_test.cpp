// The development recording's control object: one recording at a time, its
// pipeline tap attached and detached, the automatic start that only logs, and
// the session's end finishing it.

#include "engine/session/dev_recording.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "engine/pipeline/core/translation_pipeline.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/pipeline/temp_recorder.h"

namespace kavrel::session::dev_recording {
namespace {

// Drives DevRecording against a TranslationPipeline built from empty services, with recordings
// written below a temporary directory made for each test. Explicit starts get that directory
// through recorder options, while automatic ones find it through the process environment. A test
// follows one recording from start to finish, comparing three views of it: the id the control
// object reports, the recorder attached to the pipeline, and the session.json left on disk. The
// pipeline is passed to each call rather than kept, so start and finish must be given the same one
// for the tap to come off again.
class DevRecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory comes from a call that can fail, which is why home_ is an optional filled
    // here. When this assertion fails, googletest skips the test body, so nothing dereferences an
    // empty home_.
    auto made = kavrel::testing::TempDir::create("kavrel-dev-rec-");
    ASSERT_TRUE(made) << made.error();
    home_.emplace(std::move(*made));
  }
  audio::DevRecorder::Options options() const {
    return {kavrel::test::data_home_env(home_->path().string()), {}};
  }
  std::filesystem::path folder(const std::string& id) const {
    return home_->path() / "kavrel" / "dev" / "recordings" / id;
  }

  // Declared before the pipeline and so destroyed after it: a recorder still attached at the end
  // of a test loses the pipeline's reference while the directory object is alive.
  std::optional<kavrel::testing::TempDir> home_;
  pipeline::TranslationPipeline pipeline_{pipeline::PipelineServices{}};
};

TEST_F(DevRecordingTest, OneRecordingAtATimeWithItsTapOnThePipeline) {
  DevRecording recording;
  EXPECT_FALSE(recording.finish(&pipeline_).has_value());  // idle: nothing finished, nothing detached
  SessionDetails details{"Mic", "Speakers", "en", "ja", "sherpa/x", "Valorant"};
  auto first = recording.start(details, &pipeline_, options());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(*first);
  // The outer layer says whether the start failed, the inner one whether a recording began, so the
  // id sits two dereferences down.
  const std::string id = **first;
  EXPECT_EQ(recording.session_id(), id);
  ASSERT_NE(pipeline_.dev_recorder(), nullptr);
  const auto tap = pipeline_.dev_recorder();
  EXPECT_EQ(tap->meta().game_name, "Valorant");
  EXPECT_EQ(tap->meta().target_language, "ja");

  // A second start leaves the first untouched.
  auto second = recording.start(details, &pipeline_, options());
  ASSERT_TRUE(second);
  // Being busy is not an error: the call succeeds with an empty inner value, unlike a failed
  // start.
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_EQ(pipeline_.dev_recorder(), tap);

  auto finished = recording.finish(&pipeline_);
  // Three layers here: whether anything was being recorded, whether finishing it worked, and the
  // folder written.
  ASSERT_TRUE(finished);
  ASSERT_TRUE(*finished) << finished->error();
  EXPECT_EQ(**finished, folder(id));
  EXPECT_TRUE(std::filesystem::exists(folder(id) / "session.json"));
  EXPECT_EQ(pipeline_.dev_recorder(), nullptr);
  EXPECT_EQ(recording.session_id(), std::nullopt);
}

TEST_F(DevRecordingTest, WithoutAPipelineNoTapIsAttachedOrDetached) {
  DevRecording recording;
  auto started = recording.start({}, nullptr, options());
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(pipeline_.dev_recorder(), nullptr);
  // A pipeline holding another recorder keeps it when the recording finishes without one.
  std::shared_ptr<audio::DevRecorder> other = kavrel::test::start_recorder_in(home_->path()).value();
  pipeline_.set_dev_recorder(other);
  auto finished = recording.finish(nullptr);
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(pipeline_.dev_recorder(), other);
  (void)other->finish();
}

TEST_F(DevRecordingTest, TheAutomaticStartFollowsItsFlagAndOnlyLogs) {
  kavrel::testing::CapturedLog log(log::Level::info);
  DevRecording off(false);
  off.auto_start(&pipeline_, {});
  EXPECT_EQ(off.session_id(), std::nullopt);
  EXPECT_EQ(pipeline_.dev_recorder(), nullptr);

  // A data folder that cannot be made (below a file): the start fails and is logged.
  kavrel::testing::write_file(home_->path() / "plain");
  // The parent of this path is a regular file, so no directory can be created there, whatever
  // rights the test runs with.
  kavrel::testing::ScopedEnv data("XDG_DATA_HOME", (home_->path() / "plain" / "below").string());
  DevRecording on(true);
  on.auto_start(&pipeline_, {});
  EXPECT_EQ(on.session_id(), std::nullopt);
  EXPECT_TRUE(log.contains("[DEV-REC] Auto-start failed: ")) << ::testing::PrintToString(log.snapshot());
}

TEST_F(DevRecordingTest, TheAutomaticStartRecordsTheSessionAndTheStopFinishesIt) {
  kavrel::testing::ScopedEnv data("XDG_DATA_HOME", home_->path().string());
  kavrel::testing::CapturedLog log(log::Level::info);
  DevRecording recording(true);
  recording.auto_start(&pipeline_, {});
  const auto id = recording.session_id();
  ASSERT_TRUE(id) << ::testing::PrintToString(log.snapshot());
  EXPECT_TRUE(log.contains("[DEV-REC] Auto-started recording: " + *id));
  recording.auto_start(&pipeline_, {});  // already recording: nothing logged
  std::size_t started_lines = 0;
  // Each comparison adds 0 or 1, so the sum is the number of matching lines.
  for (const auto& line : log.snapshot()) started_lines += line.find("Auto-started recording") != std::string::npos;
  EXPECT_EQ(started_lines, 1u);
  recording.auto_stop(&pipeline_);
  EXPECT_EQ(recording.session_id(), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(folder(*id) / "session.json"));
  EXPECT_TRUE(log.contains("[DEV-REC] Recording stopped: " + folder(*id).string()));
}

}  // namespace
}  // namespace kavrel::session::dev_recording
