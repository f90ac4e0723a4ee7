// The persisted mute flags: what a file on disk gives at start, and what a change writes.

#include "engine/audio/mute_state.h"

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::testing {
namespace {

using audio::MuteFlags;

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

std::string read(const std::filesystem::path& p) { return fs::read_file(p, 4096).value_or("<missing>"); }

// The files "audio_mute.json.corrupt-*" of `dir`.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("audio_mute.json.corrupt-")) out.push_back(e.path());
  return out;
}

TEST(MuteState, FileGivesTheFlagsItHolds) {
  struct Case {
    const char* file;  // nullptr: no file
    std::optional<MuteFlags> flags;
    const char* warning;  // the start of the warning logged, or nullptr
  };
  const Case cases[] = {
      {nullptr, std::nullopt, nullptr},
      {R"({"micMuted":true})", MuteFlags{true, false}, nullptr},
      {R"({"micMuted":false,"desktopMuted":true,"other":1})", MuteFlags{false, true}, nullptr},
      {"[true]", MuteFlags{true, false}, nullptr},
      {"[false, true]", MuteFlags{false, true}, nullptr},
      // A damaged file starts muted, whatever it may have held.
      {R"({"micMuted":true,"micMuted":false})", MuteFlags{true, true}, "[AUDIO-MUTE] file unparseable, starting muted: "},
      {R"({"micMuted":true}x)", MuteFlags{true, true}, "[AUDIO-MUTE] file unparseable, starting muted: "},
      {R"({"micMuted":"yes"})", MuteFlags{true, true}, "[AUDIO-MUTE] file unparseable, starting muted: "},
      {R"({"micMuted":false,"desk)", MuteFlags{true, true}, "[AUDIO-MUTE] file unparseable, starting muted: "},
      {"", MuteFlags{true, true}, "[AUDIO-MUTE] file unparseable, starting muted: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "(no file)");
    auto tmp = TempDir::create();
    ASSERT_TRUE(tmp) << tmp.error();
    const auto file = tmp->path() / "audio_mute.json";
    if (c.file) write(file, c.file);
    CapturedLog log(log::Level::warn);
    auto state = audio::mute_state::create(true, file);
    EXPECT_EQ(state->current(), c.flags);
    EXPECT_TRUE(state->persists());
    auto lines = log.snapshot();
    if (c.warning) {
      // The damaged file is kept aside, byte for byte, and the log says where.
      const auto aside = kept_aside(tmp->path());
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read(aside[0]), c.file);
      EXPECT_FALSE(std::filesystem::exists(file));
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_NE(lines[0].find(c.warning), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("[AUDIO-MUTE] the unreadable file is kept aside as " + aside[0].string()),
                std::string::npos)
          << lines[1];
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST(MuteState, ChangeIsWrittenInTheObjectFormBesideABrokenFileKeptAside) {
  const std::string damaged[] = {"not json", std::string("\x00\xff\xfe\x01", 4), R"(["muted"])"};
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes);
    auto tmp = TempDir::create();
    ASSERT_TRUE(tmp) << tmp.error();
    const auto file = tmp->path() / "audio_mute.json";
    write(file, bytes);
    auto state = audio::mute_state::create(true, file);
    EXPECT_EQ(state->current(), (MuteFlags{true, true}));
    EXPECT_EQ(audio::persist(*state, {true, false}), (MuteFlags{true, false}));
    EXPECT_EQ(read(file), R"({"micMuted":true,"desktopMuted":false})");
    audio::persist(*state, {false, true});
    EXPECT_EQ(read(file), R"({"micMuted":false,"desktopMuted":true})");
    EXPECT_EQ(audio::mute_state::create(true, file)->current(), (MuteFlags{false, true}));
    const auto aside = kept_aside(tmp->path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read(aside[0]), bytes);
  }
}

// The child's file-size limit makes the kernel kill it (SIGXFSZ) at the write of
// the new flags, before or after its first bytes: the old flags stay on disk.
TEST(MuteStateDeathTest, AChangeKilledAtTheWriteLeavesTheOldFlags) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes in this test's folder
  for (rlim_t limit : {rlim_t{0}, rlim_t{9}}) {
    SCOPED_TRACE(limit);
    auto tmp = TempDir::create();
    ASSERT_TRUE(tmp) << tmp.error();
    const auto file = tmp->path() / "audio_mute.json";
    auto state = audio::mute_state::create(true, file);
    audio::persist(*state, {true, false});
    const std::string old = read(file);
    auto killed_at_the_write = [&state, limit] {
      const struct rlimit no_core {};
      ::setrlimit(RLIMIT_CORE, &no_core);
      const struct rlimit small {limit, RLIM_INFINITY};
      ::setrlimit(RLIMIT_FSIZE, &small);
      audio::persist(*state, {false, true});
      std::_Exit(0);  // the write never reached the file
    };
    EXPECT_EXIT(killed_at_the_write(), ::testing::KilledBySignal(SIGXFSZ), ::testing::_);
    EXPECT_EQ(read(file), old);
  }
}

TEST(MuteState, AnUnreadableFileStartsMuted) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp) << tmp.error();
  // A folder where the file should be: present, but it cannot be read as a file.
  const auto file = tmp->path() / "audio_mute.json";
  std::filesystem::create_directory(file);
  CapturedLog log(log::Level::warn);
  EXPECT_EQ(audio::mute_state::create(true, file)->current(), (MuteFlags{true, true}));
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[AUDIO-MUTE] read failed, starting muted: "), std::string::npos) << lines[0];
}

TEST(MuteState, WithoutPersistenceTheFileIsNeitherReadNorWritten) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp) << tmp.error();
  const auto file = tmp->path() / "audio_mute.json";
  write(file, R"({"micMuted":true,"desktopMuted":true})");
  auto state = audio::mute_state::create(false, file);
  EXPECT_EQ(state->current(), std::nullopt);
  EXPECT_FALSE(state->persists());
  audio::persist(*state, {false, false});
  EXPECT_EQ(state->current(), (MuteFlags{false, false}));
  EXPECT_EQ(read(file), R"({"micMuted":true,"desktopMuted":true})");
}

TEST(MuteState, AFailedWriteKeepsTheFlagsInMemory) {
  auto tmp = TempDir::create();
  ASSERT_TRUE(tmp) << tmp.error();
  // The file's folder is a file: the write fails.
  write(tmp->path() / "blocker", "");
  auto state = audio::mute_state::create(true, tmp->path() / "blocker" / "audio_mute.json");
  CapturedLog log(log::Level::warn);
  audio::persist(*state, {true, true});
  EXPECT_EQ(state->current(), (MuteFlags{true, true}));
  auto lines = log.snapshot();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[AUDIO-MUTE] persist failed: "), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace kavrel::testing
