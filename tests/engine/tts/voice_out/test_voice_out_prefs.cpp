// The voice-out preferences file (reading what any version of it holds, writing it whole through a
// temporary sibling, the lock around a change of one key) and the voice-out switches that store
// their key there, tell the worker and keep the idle microphone forwarding in step.
#include "engine/tts/voice_out/voice_out_prefs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/tts/synthesis/synthesis_cancel.h"
#include "engine/tts/voice_out/voice_out_switches.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::voice_out {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the file is complete when
// this returns. Binary mode keeps the bytes as given, including those that are not UTF-8.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream{path, std::ios::binary} << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in{path, std::ios::binary};
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

VoiceOutPrefs enabled_only() {
  VoiceOutPrefs prefs;
  prefs.enabled = true;
  return prefs;
}

// Sets each field to something other than its default, so a key lost in reading or writing shows
// up in a comparison. The order is that of the declaration, which is also the order of the array
// form of the file.
VoiceOutPrefs everything() {
  return VoiceOutPrefs{.enabled = true,
                       .monitor = true,
                       .device = "Kavrel Virtual Microphone",
                       .use_my_voice = true,
                       .voice = "bella",
                       .passthrough = true,
                       .output_language = "de"};
}

// Reading is all or nothing: one value of the wrong type, a key named twice or a stray byte gives
// the defaults for the whole file, even where "enabled" was read as true before it. Unknown keys
// and null texts do no harm. In the array form the position names the key, so [true] sets only the
// first, while an eighth value makes the file invalid.
TEST(VoiceOutPrefsFile, EveryVersionOfTheFileReadsAsItsPreferencesOrTheDefaults) {
  auto dir = testing::TempDir::create("kavrel-voice-prefs-");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  struct Case {
    const char* name;
    std::string text;
    VoiceOutPrefs expected;
  };
  const Case cases[] = {
      {"an empty file", "", {}},
      {"an empty array", "[]", {}},
      {"an empty object", "{}", {}},
      {"a switch that holds text", R"({"enabled": "yes"})", {}},
      {"a text that holds a number", R"({"device": 5})", {}},
      {"a switch that holds null", R"({"enabled": null})", {}},
      {"a key named twice", R"({"enabled": true, "enabled": true})", {}},
      {"another value after the object", R"({"enabled": true} {})", {}},
      {"malformed", R"({"enabled": true,)", {}},
      {"not UTF-8", "{\"enabled\": true, \"voice\": \"b\xff\"}", {}},
      {"a key of no meaning here", R"({"enabled": true, "volume": [1, 2]})", enabled_only()},
      {"white space around it", " \n\t{\"enabled\": true}\r\n ", enabled_only()},
      {"null texts", R"({"enabled": true, "device": null, "voice": null, "output_language": null})",
       enabled_only()},
      {"every key in another order",
       R"({"output_language": "de", "passthrough": true, "voice": "bella", "use_my_voice": true,
           "device": "Kavrel Virtual Microphone", "monitor": true, "enabled": true})",
       everything()},
      {"the values as an array", R"([true, true, "Kavrel Virtual Microphone", true, "bella", true, "de"])",
       everything()},
      {"an array of the wrong types", R"([true, "monitor"])", {}},
      {"a shorter array leaves the later values at their defaults", R"([true])", enabled_only()},
      {"an array of more than seven values", R"([true, false, null, false, null, false, null, 3])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir->path() / "voice_out_prefs.json";
    write_text(file, c.text);
    EXPECT_EQ(load_prefs(file), c.expected);
  }
  // Neither the folder nor the file exists here, and reading gives the defaults instead of an
  // error.
  EXPECT_EQ(load_prefs(dir->path() / "none" / "voice_out_prefs.json"), VoiceOutPrefs{});
}

TEST(VoiceOutPrefsFile, WritingMakesTheFolderAndMovesAWholeFileInPlace) {
  auto dir = testing::TempDir::create("kavrel-voice-prefs-");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  const fs::path file = dir->path() / "data" / "kavrel" / "voice_out_prefs.json";
  testing::CapturedLog log{log::Level::warn};
  save_prefs(file, everything());
  // Compares the exact text: two spaces of indentation, the keys in the order of the declaration
  // and no line break at the end.
  EXPECT_EQ(read_text(file), R"({
  "enabled": true,
  "monitor": true,
  "device": "Kavrel Virtual Microphone",
  "use_my_voice": true,
  "voice": "bella",
  "passthrough": true,
  "output_language": "de"
})");
  EXPECT_EQ(load_prefs(file), everything());

  // The second save replaces an existing file. Texts that are not set are written as null and not
  // left out, so the file names all seven keys.
  save_prefs(file, VoiceOutPrefs{});
  EXPECT_EQ(read_text(file), R"({
  "enabled": false,
  "monitor": false,
  "device": null,
  "use_my_voice": false,
  "voice": null,
  "passthrough": false,
  "output_language": null
})");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(file.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"voice_out_prefs.json"}) << "no temporary file is left behind";
  EXPECT_TRUE(log.snapshot().empty());
  // The number goes between the file's name and ".tmp", so processes that pass their own id do not
  // share a temporary file. It lies in the same folder, which lets a rename put it in place.
  EXPECT_EQ(prefs_temp_path(file, 4711), file.parent_path() / "voice_out_prefs.json.4711.tmp");
}

TEST(VoiceOutPrefsFile, AFailedWriteKeepsThePreviousFileAndSaysWhy) {
  auto dir = testing::TempDir::create("kavrel-voice-prefs-");
  ASSERT_TRUE(dir.has_value()) << dir.error();
  const fs::path file = dir->path() / "voice_out_prefs.json";
  // The path that a save in this process goes through, as its number is the process id; the test
  // blocks it further down.
  const fs::path temp = prefs_temp_path(file, static_cast<long>(::getpid()));
  struct Case {
    const char* name;
    VoiceOutPrefs prefs;
    bool temp_is_a_folder;  // the temporary file cannot be written
    const char* warning;
  };
  VoiceOutPrefs not_utf8;
  // The byte 0xC3 opens a two-byte UTF-8 sequence and nothing follows it, so the name cannot be
  // encoded as JSON text.
  not_utf8.device = std::string{"Speakers \xc3"};
  const Case cases[] = {
      {"a device name that is not UTF-8", not_utf8, false, "[TTS] could not encode voice preferences: "},
      {"the temporary file cannot be written", everything(), true, "[TTS] could not save voice preferences: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a good file whose content differs from what the failing save would
    // write, so an overwrite would be noticed.
    save_prefs(file, enabled_only());
    const std::string before = read_text(file);
    // Writing a file below the temporary path turns that path into a folder, which cannot be
    // opened as a file. It is removed after the case so the next save can work.
    if (c.temp_is_a_folder) write_text(temp / "keep", "x");
    // Captured only from here on, so the warning found must come from the failing save and not
    // from the one that prepared the file.
    testing::CapturedLog log{log::Level::warn};
    save_prefs(file, c.prefs);
    EXPECT_EQ(read_text(file), before);
    EXPECT_TRUE(log.contains(c.warning));
    fs::remove_all(temp);
  }

  // A rename that fails takes the temporary file away with it.
  fs::remove(file);
  // A folder now stands where the preferences file belongs. The temporary file can be written, but
  // a file cannot be renamed over a folder, so the save fails at its last step.
  fs::create_directories(file / "in-the-way");
  testing::CapturedLog log{log::Level::warn};
  save_prefs(file, everything());
  EXPECT_TRUE(log.contains("[TTS] could not save voice preferences: rename "));
  EXPECT_FALSE(fs::exists(temp));
}

// The process's preferences file in a data folder of the test's own.
class VoiceOutPrefsProcess : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "data" / "kavrel" / "voice_out_prefs.json"; }

  // Declared before the environment variable, whose initialiser reads this path; members are
  // destroyed in reverse, so the folder also outlasts it.
  testing::TempDir dir_ = std::move(testing::TempDir::create("kavrel-voice-prefs-").value());
  testing::ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").string()};
};

// Each change reads the whole file, alters one key and writes the whole file back. Without a lock
// around all three steps, a thread could write back an old value of another thread's key. Three
// threads change one key each, so the last value of each key must be in the file at the end.
TEST_F(VoiceOutPrefsProcess, ChangesOfDifferentKeysAtOnceAllSurvive) {
  ASSERT_EQ(prefs_path(), file());
  constexpr int kChanges = 40;
  std::thread devices([] {
    for (int i = 0; i < kChanges; ++i) update_prefs([i](VoiceOutPrefs& p) { p.device = "out-" + std::to_string(i); });
  });
  std::thread voices([] {
    for (int i = 0; i < kChanges; ++i) update_prefs([i](VoiceOutPrefs& p) { p.voice = "voice-" + std::to_string(i); });
  });
  // The last round has i = 39, which is odd, so the switch ends up off; the two texts likewise end
  // in 39.
  for (int i = 0; i < kChanges; ++i) persist_enabled(i % 2 == 0);
  devices.join();
  voices.join();
  const VoiceOutPrefs last = load_prefs();
  EXPECT_EQ(last.device, "out-" + std::to_string(kChanges - 1));
  EXPECT_EQ(last.voice, "voice-" + std::to_string(kChanges - 1));
  EXPECT_FALSE(last.enabled);

  // A damaged file is written anew from the defaults with the one change.
  write_text(file(), "{\"enabled\": tru");
  // The cut-off text reads as the defaults, so the change is applied to those and the "enabled" of
  // the damaged file does not come back.
  update_prefs([](VoiceOutPrefs& p) { p.output_language = "ja"; });
  VoiceOutPrefs expected;
  expected.output_language = "ja";
  EXPECT_EQ(read_prefs_locked(), expected);
}

// ---- the switches ----

// A worker that keeps every command it is sent, until the queue closes.
struct KeptCommands {
  // Guards the commands, which the worker's thread appends while the test's thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<VoiceOutCommand> commands;

  // The returned function keeps a pointer to this object, so the object has to outlive the service
  // that runs it.
  VoiceOutWorker body() {
    return [this](runtime::Receiver<VoiceOutCommand> rx, std::shared_ptr<TtsSharedState>, TtsCreateOptions) {
      // Receiving gives nothing once the queue is closed, which ends the loop and with it the
      // worker.
      while (auto next = rx.recv_blocking()) {
        std::lock_guard lock(mutex);
        commands.push_back(std::move(*next));
        changed.notify_all();
      }
    };
  }
  // The kinds of the first `count` commands, once that many arrived.
  std::vector<std::size_t> kinds(std::size_t count) {
    // Waits without a time limit, so count must not exceed the number of commands the test causes.
    // Commands beyond it are not reported.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return commands.size() >= count; });
    std::vector<std::size_t> out;
    // The index tells only which command it is; what the command carries has to be read from the
    // list itself.
    for (std::size_t i = 0; i < count; ++i) out.push_back(commands[i].index());
    return out;
  }
};

// Builds a default command only to learn its position in the variant, so the tests stay right when
// the order of the commands changes.
template <typename C>
std::size_t kind_of() {
  return VoiceOutCommand{C{}}.index();
}

// Runs a real service with the recording worker in place of the speaking one. Its preferences go
// to the test's own data folder, as in the base class.
class VoiceOutSwitches : public VoiceOutPrefsProcess {
 protected:
  void SetUp() override {
    TtsServiceSetup setup;
    setup.sources = service::VoiceSources{std::nullopt, dir_.path() / "voice", dir_.path() / "legacy"};
    setup.worker = worker_.body();
    auto made = TtsService::create(TtsCreateOptions{}, std::move(setup));
    ASSERT_TRUE(made.has_value()) << made.error();
    service_ = std::move(*made);
    // Stands in for whatever cancels running synthesis and counts the calls; it points to this
    // fixture, which outlives the service.
    service_->set_cancel_all_hook(std::make_shared<const std::function<void()>>([this] { ++cancels_; }));
  }
  void TearDown() override {
    service_.reset();  // closes the queue and waits for the worker
    // The listener belongs to the process and not to the service, so one left behind would still
    // be called in later tests.
    set_idle_forward_listener({});
  }

  // Declared before the service, so it is still there whenever the service's worker uses it.
  KeptCommands worker_;
  std::shared_ptr<TtsService> service_;
  std::atomic<int> cancels_{0};
};

// Follows the switch through its four effects: the shared state, the file, the commands and, on
// switching off, the cancelling of what is running.
TEST_F(VoiceOutSwitches, SwitchingOnAndOffStoresTheSwitchAndTellsTheWorker) {
  TtsSharedState& shared = service_->state();
  // Both flags start out set, so finding them cleared shows that switching on did it.
  shared.unload_requested = true;
  shared.no_cable_notified = true;
  set_enabled(*service_, true);
  EXPECT_TRUE(shared.enabled.load());
  EXPECT_FALSE(shared.unload_requested.load());
  EXPECT_FALSE(shared.no_cable_notified.load());
  EXPECT_TRUE(load_prefs().enabled);
  EXPECT_EQ(worker_.kinds(1), std::vector<std::size_t>{kind_of<command::Prewarm>()});

  // The epoch is shared by the whole process and may have been raised by earlier tests, so only
  // the difference counts.
  const std::uint64_t epoch = cosy::cancel::synthesis_epoch().load();
  shared.no_cable_notified = true;
  set_enabled(*service_, false);
  EXPECT_FALSE(shared.enabled.load());
  EXPECT_TRUE(shared.unload_requested.load());
  EXPECT_FALSE(shared.no_cable_notified.load());
  EXPECT_FALSE(load_prefs().enabled);
  EXPECT_EQ(cancels_.load(), 1);
  EXPECT_EQ(cosy::cancel::synthesis_epoch().load(), epoch + 1) << "clips under the old epoch go stale";
  // The list holds all commands since the start, so the first is still the one from switching on.
  // Stop comes before Disable.
  EXPECT_EQ(worker_.kinds(3), (std::vector<std::size_t>{kind_of<command::Prewarm>(), kind_of<command::Stop>(),
                                                        kind_of<command::Disable>()}));
}

TEST_F(VoiceOutSwitches, SwitchingOnWhileTheHostPlaysChangesNothing) {
  TtsSharedState& shared = service_->state();
  shared.host_plays = true;
  // Writes a file first, so the comparison below is with real content and not with a file that
  // does not exist.
  save_prefs(VoiceOutPrefs{});
  const std::string before = read_text(file());
  testing::CapturedLog log{log::Level::warn};
  set_enabled(*service_, true);
  EXPECT_TRUE(log.contains("[TTS] own voice output not switched on: the host plays"));
  EXPECT_FALSE(shared.enabled.load());
  EXPECT_EQ(read_text(file()), before);
  service_->send(command::Wake{});  // the next command the worker gets is this one
  // Commands arrive in the order they were sent, so anything sent by the refused switch would
  // stand first in place of Wake.
  EXPECT_EQ(worker_.kinds(1), std::vector<std::size_t>{kind_of<command::Wake>()});
}

// Checks each switch in the shared state and in the file, then starts a second service from that
// file to show that the settings survive a restart.
TEST_F(VoiceOutSwitches, DeviceMonitorAndVoiceEachStoreTheirKey) {
  TtsSharedState& shared = service_->state();
  set_device(*service_, "Headset");
  set_monitor(*service_, "Desk speakers");
  set_voice(*service_, "my_voice");
  EXPECT_EQ(shared.output_device.get(), "Headset");
  EXPECT_TRUE(shared.monitor_on.load());
  EXPECT_EQ(shared.voice.get(), VoiceChoice::learned());
  VoiceOutPrefs stored;
  stored.device = "Headset";
  stored.monitor = true;  // the switch alone: after a restart the monitor plays on the user's output
  stored.voice = "my_voice";
  EXPECT_EQ(load_prefs(), stored);
  // Stops the test on a mismatch, because the block below takes these two commands by position and
  // type.
  ASSERT_EQ(worker_.kinds(2), (std::vector<std::size_t>{kind_of<command::SetDevice>(), kind_of<command::SetMonitor>()}));
  {
    // The worker is still running and may append to the list, so reading it needs the lock.
    std::lock_guard lock(worker_.mutex);
    EXPECT_EQ(std::get<command::SetDevice>(worker_.commands[0]).device, "Headset");
    EXPECT_EQ(std::get<command::SetMonitor>(worker_.commands[1]).device, "Desk speakers");
  }

  // A service made after a restart starts from the file: the monitor on (playing on the user's
  // output), the device and the learned voice, which speaks the default preset until it is ready.
  write_text(dir_.path() / "voice" / "presets" / "serena.wav", "RIFF");
  TtsServiceSetup again;
  again.sources = service::VoiceSources{std::nullopt, dir_.path() / "voice", dir_.path() / "legacy"};
  // The stored settings reach a service through this reader.
  again.read_prefs = &read_prefs_locked;
  auto restarted = TtsService::create(TtsCreateOptions{}, std::move(again));
  ASSERT_TRUE(restarted.has_value()) << restarted.error();
  TtsSharedState& fresh = (*restarted)->state();
  EXPECT_TRUE(fresh.monitor_on.load());
  EXPECT_EQ(fresh.output_device.get(), "Headset");
  EXPECT_EQ(fresh.voice.get(), VoiceChoice::learned());
  // The choice stays the learned voice; only the path falls back to the preset while that voice is
  // not ready.
  EXPECT_EQ(service::current_voice_path(fresh), dir_.path() / "voice" / "presets" / "serena.wav");
  write_text(dir_.path() / "voice" / "my_voice.wav", "RIFF");
  fresh.my_voice_ready = true;
  EXPECT_EQ(service::current_voice_path(fresh), dir_.path() / "voice" / "my_voice.wav");
  // Ends the second service; the reference to its state must not be used after this.
  restarted->reset();

  set_device(*service_, std::nullopt);
  set_monitor(*service_, std::nullopt);
  set_voice(*service_, "");
  EXPECT_EQ(shared.output_device.get(), std::nullopt);
  EXPECT_FALSE(shared.monitor_on.load());
  EXPECT_EQ(shared.voice.get(), VoiceChoice{});
  stored = VoiceOutPrefs{};
  stored.voice = "";  // the text itself, unchanged
  EXPECT_EQ(load_prefs(), stored);
  set_voice(*service_, "bella");
  EXPECT_EQ(shared.voice.get(), VoiceChoice::preset("bella"));
  EXPECT_EQ(load_prefs().voice, "bella");
}

// The rule behind the table: forward unless the host plays, or voice out is on without
// passthrough. Whenever forwarding is off, the queued sound is dropped, so dropped is the opposite
// of forward in each row.
TEST(IdleForwarding, TheMicrophoneIsForwardedBetweenClipsOnlyWhenVoiceOutAllowsIt) {
  struct Case {
    const char* name;
    bool host_plays, enabled, passthrough;
    bool forward, dropped;
  };
  const Case cases[] = {
      {"voice out off", false, false, false, true, false},
      {"voice out off with passthrough set", false, false, true, true, false},
      {"voice out on with passthrough", false, true, true, true, false},
      {"voice out on without passthrough", false, true, false, false, true},
      {"the host plays", true, true, true, false, true},
  };
  std::vector<std::pair<bool, bool>> heard;
  // The listener refers to a local list, so it has to be taken out again before the test ends.
  set_idle_forward_listener([&heard](bool forward, bool drop) { heard.emplace_back(forward, drop); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    audio::voice_out::PassthroughQueue ring;
    PassthroughBlock block;
    block.ring = &ring;
    // Starts from the opposite of the expected value, so the check passes only if the call really
    // sets it.
    block.forwarding_enabled = !c.forward;
    ring.samples.push(std::vector<float>(480, 0.25F));
    ring.primed = true;
    TtsSharedState shared;
    shared.host_plays = c.host_plays;
    shared.enabled = c.enabled;
    shared.passthrough = c.passthrough;
    // Emptied for each case, so the comparison also shows that one call reports exactly once.
    heard.clear();
    sync_idle_forward(shared, block);
    EXPECT_EQ(block.forwarding_enabled.load(), c.forward);
    EXPECT_EQ(ring.samples.size(), c.dropped ? 0U : 480U);
    // A dropped queue must also lose its primed mark, while a kept one has both its samples and
    // its mark.
    EXPECT_EQ(ring.primed, !c.dropped);
    EXPECT_EQ(heard, (std::vector<std::pair<bool, bool>>{{c.forward, c.dropped}}));
  }
  set_idle_forward_listener({});
}

}  // namespace
}  // namespace kavrel::tts::voice_out
