#include "engine/game/process_match.h"
#include "platform/shell/process/running.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

namespace kavrel::game::detection {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

// A process table over a list the test edits, with a clock the test moves.
struct FakeProcesses {
  std::vector<ProcessReading> rows;
  ProcessTable::Clock::time_point now{};

  ProcessTable table() {
    return ProcessTable([this] { return rows; }, [this] { return now; });
  }
};

ProcessTable refreshed(FakeProcesses& fake) {
  auto t = fake.table();
  t.refresh();
  return t;
}

const GameRegistry& known_games() {
  static const GameRegistry r = load_game_registry();
  return r;
}

TEST(ProcessMatch, PicksByMemoryThenParentThenPid) {
  const struct {
    std::vector<ProcessCandidate> candidates;
    std::uint32_t winner;
  } cases[] = {
      {{{std::nullopt, 100, 10}, {std::nullopt, 300, 11}, {std::nullopt, 200, 12}}, 11},
      {{{1, 100, 20}, {20, 100, 21}}, 21},                       // the child of a candidate
      {{{20, 100, 21}, {1, 100, 20}}, 21},
      {{{std::nullopt, 100, 30}, {std::nullopt, 100, 31}}, 31},  // higher pid
      {{{std::nullopt, 100, 31}, {std::nullopt, 100, 30}}, 31},
      {{{std::nullopt, 5, 7}}, 7},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_game_process(c.candidates)->pid, c.winner);
  EXPECT_FALSE(pick_game_process({}));
}

TEST(ProcessMatch, FollowedProcessNeedsFourTimesTheMemoryToBeReplaced) {
  FakeProcesses fake;
  fake.rows = {{500, "VALORANT.exe", 1, 100 * kMiB, 0}, {501, "valorant-win64-shipping.exe", 1, 390 * kMiB, 0}};
  auto table = refreshed(fake);
  DetectedGame followed{"valorant", "VALORANT", "VALORANT.exe", 500, false, false};
  auto got = detect_in_table(table, known_games(), followed);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 500U);
  EXPECT_EQ(got->process_name, "VALORANT.exe");  // as reported

  fake.rows[1].memory_bytes = 400 * kMiB;
  table.refresh();
  EXPECT_EQ(detect_in_table(table, known_games(), followed)->pid, 501U);
  EXPECT_EQ(detect_in_table(table, known_games(), std::nullopt)->pid, 501U);

  // A followed process with no memory counts as 1 byte.
  fake.rows = {{500, "valorant.exe", 1, 0, 0}, {501, "valorant.exe", 1, 3, 0}};
  table.refresh();
  EXPECT_EQ(detect_in_table(table, known_games(), followed)->pid, 500U);
}

TEST(ProcessMatch, FollowedGameKeepsPrecedenceOverABiggerGame) {
  FakeProcesses fake;
  fake.rows = {{10, "bash", 1, 900 * kMiB, 0}, {20, "dota2.exe", 1, 800 * kMiB, 0}, {30, "cs2.exe", 1, 100 * kMiB, 0}};
  auto table = refreshed(fake);
  EXPECT_EQ(detect_in_table(table, known_games(), std::nullopt)->game_id, "dota2");
  DetectedGame followed{"csgo", "Counter-Strike 2", "cs2.exe", 30, false, false};
  auto got = detect_in_table(table, known_games(), followed);
  EXPECT_EQ(got->game_id, "csgo");
  EXPECT_EQ(got->display_name, "Counter-Strike 2");

  fake.rows = {{10, "bash", 1, 900 * kMiB, 0}, {11, "Elden Ring_dx12.EXE", 1, kMiB, 0}};
  table.refresh();
  EXPECT_EQ(detect_in_table(table, known_games(), followed)->game_id, "elden_ring");
  fake.rows = {{10, "bash", 1, 900 * kMiB, 0}};
  table.refresh();
  EXPECT_FALSE(detect_in_table(table, known_games(), followed));
}

TEST(ProcessMatch, FindsAGamesProcessAndTellsLivePids) {
  FakeProcesses fake;
  fake.rows = {{5, "bg3.exe", 1, 10 * kMiB, 0}, {6, "BG3_dx11.exe", 5, 10 * kMiB, 0}, {7, "bash", 1, kMiB, 0}};
  auto table = refreshed(fake);
  const std::vector<std::string> names{"bg3.exe", "bg3_dx11.exe"};
  auto got = find_game_process(table, names);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 6U);
  EXPECT_EQ(got->name, "BG3_dx11.exe");
  EXPECT_FALSE(find_game_process(table, std::vector<std::string>{"nope.exe"}));
  EXPECT_TRUE(table.contains_pid(7));
  EXPECT_FALSE(table.contains_pid(0));
  EXPECT_FALSE(table.contains_pid(8));
}

TEST(ProcessMatch, CpuUseNeedsAMinimumInterval) {
  FakeProcesses fake;
  fake.rows = {{1, "mygame", 0, kMiB, 10.0}};
  auto table = fake.table();
  table.refresh();
  EXPECT_EQ(table.processes()[0].cpu_percent, 0.0F);  // seen once
  fake.now += std::chrono::milliseconds(1);
  fake.rows[0].cpu_seconds = 10.5;
  table.refresh();
  EXPECT_EQ(table.processes()[0].cpu_percent, 0.0F);  // too soon: no division by a tiny interval
  fake.now += std::chrono::seconds(1);
  fake.rows[0].cpu_seconds = 11.0;
  table.refresh();
  EXPECT_NEAR(table.processes()[0].cpu_percent, 100.0F * 1.0F / 1.001F, 0.1F);
  fake.now += std::chrono::milliseconds(10);
  table.refresh();
  EXPECT_NEAR(table.processes()[0].cpu_percent, 99.9F, 0.1F);  // kept from the last interval
  fake.now += std::chrono::seconds(2);
  fake.rows[0].cpu_seconds = 5.0;  // a new process under a reused pid
  table.refresh();
  EXPECT_EQ(table.processes()[0].cpu_percent, 0.0F);
}

TEST(ProcessMatch, GamingStatusFromKnownExecutablesOrBusyGameLikeProcesses) {
  const struct {
    std::vector<std::pair<std::string, float>> procs;  // name, cpu percent
    bool gaming;
    std::vector<std::string> detected;
  } cases[] = {
      {{{"mygame", 35.0F}}, true, {"mygame"}},
      {{{"chrome.exe", 90.0F}, {"SystemSettings", 90.0F}}, false, {}},
      {{{"busyworker", 90.0F}}, false, {}},
      {{{"someclient", 30.0F}}, false, {}},
      {{{"x.exe", 31.0F}, {"other.exe", 99.0F}, {"FF14.EXE", 0.0F}}, true, {"x.exe", "ff14.exe"}},
      {{{"cs2.exe", 0.0F}}, false, {}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    FakeProcesses fake;
    std::uint32_t pid = 1;
    for (const auto& [name, cpu] : c.procs) fake.rows.push_back({pid++, name, 0, kMiB, 0.0});
    auto table = fake.table();
    table.refresh();
    fake.now += std::chrono::seconds(1);
    for (std::size_t i = 0; i < c.procs.size(); ++i) fake.rows[i].cpu_seconds = c.procs[i].second / 100.0;
    table.refresh();
    const auto s = judge_gaming(table);
    EXPECT_EQ(s.is_gaming, c.gaming);
    EXPECT_EQ(s.detected_games, c.detected);
    EXPECT_EQ(s.gpu_reserve_needed, c.gaming ? 50.0F : 0.0F);
  }
}

TEST(ProcessMatch, ReadsTheRealProcessTable) {
  ProcessTable table;
  table.refresh();
  const auto* self = table.find_pid(static_cast<std::uint32_t>(getpid()));
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->name, "test_engine_game_all");
  EXPECT_GT(self->memory_bytes, 0U);
  EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(getppid()));
}

TEST(ProcessMatch, LoggableNamesHoldNoControlBytes) {
  EXPECT_EQ(loggable_name("a\nb\r\x1b"), "a?b??");
  EXPECT_EQ(loggable_name(std::string(4096, 'x')).size(), 131U);
}

}  // namespace
}  // namespace kavrel::game::detection

namespace kavrel::game::detection {
namespace {

// A /proc tree of the test's own: names with blanks, parentheses, newlines and invalid UTF-8
// survive; a reused pid with another start time is read afresh; a half-written entry and one that
// vanished mid-read are skipped.
TEST(ProcTree, SamplesProcessesAndRereadsReusedIds) {
  const auto root = std::filesystem::temp_directory_path() / ("kavrel-proc-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  auto write = [&](std::string pid, std::string cmdline, std::string stat) {
    std::filesystem::create_directories(root / pid);
    std::ofstream(root / pid / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(root / pid / "stat", std::ios::binary) << stat;
  };
  const std::string tail = " 0 0 0 0 0 0 0 0 0 250 50 0 0 0 0 0 0 777 0 25 0 0\n";
  write("10", std::string("C:\\Games\\Elden Ring.exe\0-x\0", 27), "10 (Elden Ring.e) S 1" + tail);
  write("11", std::string("/usr/bin/a\nb\xff\0", 14), "11 (a) b) (x) R 10" + tail);
  write("12", "", "12 (kthread");  // cut short
  // Gone while the table is read: its command line was read, its stat is not there any more.
  std::filesystem::create_directories(root / "13");
  std::ofstream(root / "13" / "cmdline", std::ios::binary) << std::string("cs2.exe\0", 8);
  write("self", "x", "x");
  platform::shell::ProgramNameCache cache;
  auto rows = platform::shell::sample_processes(root, &cache);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(rows[0].name, "Elden Ring.exe");
  EXPECT_EQ(rows[0].parent_pid, 1U);
  EXPECT_EQ(rows[0].cpu_ticks, 300U);
  EXPECT_EQ(rows[0].memory_bytes, 25U * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_EQ(rows[1].name, "a\nb\xff");
  EXPECT_EQ(rows[1].parent_pid, 10U);

  std::ofstream(root / "10" / "cmdline", std::ios::binary) << "other.exe";
  EXPECT_EQ(platform::shell::sample_processes(root, &cache).size(), 2U);
  EXPECT_EQ(cache.entries.at(10).name, "Elden Ring.exe");  // same process: not read again
  write("10", "other.exe", "10 (other) S 1 0 0 0 0 0 0 0 0 0 250 50 0 0 0 0 0 0 999 0 25 0 0\n");
  platform::shell::sample_processes(root, &cache);
  EXPECT_EQ(cache.entries.at(10).name, "other.exe");  // a new process under the same id
  std::filesystem::remove_all(root);
}

// A process that runs another program keeps its id and start time: a name read before is kept only
// while the short name stays, and a name read while the process had no command line (caught
// starting another program) is not kept at all.
TEST(ProcTree, AProcessThatRunsAnotherProgramIsReadAgain) {
  const auto root = std::filesystem::temp_directory_path() / ("kavrel-proc-exec-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  auto write = [&](std::string cmdline, std::string comm) {
    std::filesystem::create_directories(root / "20");
    std::ofstream(root / "20" / "cmdline", std::ios::binary) << cmdline;
    std::ofstream(root / "20" / "comm", std::ios::binary) << comm << "\n";
    std::ofstream(root / "20" / "stat", std::ios::binary)
        << "20 (" << comm << ") S 1 0 0 0 0 0 0 0 0 0 250 50 0 0 0 0 0 0 777 0 25 0 0\n";
  };
  platform::shell::ProgramNameCache cache;
  const auto name = [&] {
    const auto rows = platform::shell::sample_processes(root, &cache);
    return rows.size() == 1 ? rows[0].name : std::string("?");
  };
  write(std::string("launcher\0", 9), "launcher");
  EXPECT_EQ(name(), "launcher");
  write("", "sleep");  // mid-exec: no command line yet, the file's short name
  EXPECT_EQ(name(), "sleep");
  write(std::string("cs2.exe\0" "600\0", 12), "sleep");  // the name it calls itself, same short name
  EXPECT_EQ(name(), "cs2.exe");
  write(std::string("cs2.exe\0", 8), "other");  // another program again, same id and start time
  std::ofstream(root / "20" / "cmdline", std::ios::binary) << std::string("game.exe\0", 9);
  EXPECT_EQ(name(), "game.exe");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kavrel::game::detection
