#pragma once
// A private PulseAudio daemon for tests and benchmarks: its own runtime and
// home folders, the engine's devices loaded as null sinks, and this process
// (and the PulseAudio tools it runs) pointed at it. Speech to play comes from
// write_speech_wav (espeak-ng + sox, tests/runtimes/runtime_support.h).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::testing {

// The null sink standing in for the game's audio; it is the default output.
inline constexpr std::string_view kGameSink = "game";
inline constexpr std::string_view kGameSinkName = "Game";

class PulseDaemon {
 public:
  // Starts `pulseaudio -n --daemonize=no --exit-idle-time=-1` with a start-up
  // script loading the native protocol on a Unix socket, the "game" null sink
  // (the default output), the virtual cable (null sink kavrel_cable with the
  // virtual source kavrel_cable_mic on its monitor, both described as the
  // cable) and the voice-out sink kavrel_voice_out. Waits until it answers,
  // then sets PULSE_SERVER and XDG_RUNTIME_DIR of this process to it. The
  // daemon is killed when the calling thread ends: start it on a thread that
  // outlives its use (a test's or a benchmark's main thread).
  static std::expected<std::unique_ptr<PulseDaemon>, std::string> start();

  // Stops the daemon and restores the environment.
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:<runtime folder>/pulse/native".
  const std::string& server() const { return server_; }
  const std::filesystem::path& folder() const { return dir_.path(); }

  // Plays a WAV file into `sink` with paplay; returns when it has been played.
  std::expected<void, std::string> play(std::string_view sink, const std::filesystem::path& wav) const;
  // Loads a module; answers its index.
  std::expected<std::uint32_t, std::string> load_module(const std::string& module,
                                                        const std::vector<std::string>& args) const;
  std::expected<void, std::string> unload_module(std::uint32_t index) const;
  // Runs pactl with `args` against the daemon; answers what it printed.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;

  // Ends the daemon (SIGTERM, then SIGKILL after a bound) and waits for it. The environment stays
  // pointed at the vanished server.
  void stop();
  bool running() const { return pid_ > 0; }
  // Ends the daemon and starts it again on the same socket, with the devices of its start (the
  // modules a test loaded since are gone): a sound server that went away and came back.
  std::expected<void, std::string> restart();
  pid_t pid() const { return pid_; }
  // The daemon's log, for failure messages.
  std::string log() const;

 private:
  explicit PulseDaemon(TempDir dir);
  // Starts the daemon on the folder's start-up script and waits until it answers.
  std::expected<void, std::string> launch();
  TempDir dir_;
  std::string server_;
  pid_t pid_ = -1;
  std::optional<std::string> saved_server_;
  std::optional<std::string> saved_runtime_;
};

}  // namespace kavrel::testing
