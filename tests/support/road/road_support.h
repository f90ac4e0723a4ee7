#pragma once
// The set-up of the main road through the C interface, shared by its test and
// its benchmarks: a scratch home whose data folder the engine reads, holding the
// generated streaming recogniser (or whisper-tiny) and the voice-activity models,
// the player's headset on a private PulseAudio daemon, espeak-ng speech, pushing
// it at real-time pace, and an engine signed in against the cloud stand-in.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/capi/kavrel_sdk.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::testing {

// A scratch folder whose "data" folder is XDG_DATA_HOME while this lives. The engine reads where its
// files lie once per process, so the tests of a suite that share a process share one.
class RoadHome {
 public:
  explicit RoadHome(TempDir dir);

  const std::filesystem::path& path() const { return dir_.path(); }
  // What XDG_DATA_HOME names: path()/data (install_road_models fills it).
  std::filesystem::path data_home() const { return path() / "data"; }

 private:
  TempDir dir_;
  ScopedEnv data_home_;
};

// The player's headset on `pulse`: the null sink "headset", whose monitor remapped into the source
// "headset_mic" (a real source to PulseAudio, not a monitor by name) is the default input. Speech
// played into "headset" is the player's.
std::expected<void, std::string> add_headset(const PulseDaemon& pulse);

// Fills `data_home`/kavrel as an installation would leave it (the English
// streaming recogniser "zipformer2_words" and both voice-activity models) and
// returns that folder. The engine finds it with XDG_DATA_HOME=`data_home`.
std::filesystem::path install_road_models(const std::filesystem::path& data_home);

// The converted whisper-tiny that scripts/bootstrap links under .deps/real-models.
std::filesystem::path real_whisper_tiny();

// Makes `folder` whisper-tiny's files as links to the real ones (whatever was there removed first),
// so that a test may break one of them without touching the real model.
void link_whisper_tiny(const std::filesystem::path& folder);

// Fills `data_home`/kavrel as an installation with whisper-tiny as its recognizer leaves it (the
// recognizer in models/asr/whisper-tiny, a link to the real folder, and the Silero voice-activity
// model) and returns the recognizer's folder; an error saying how to get whisper-tiny when it is
// missing.
std::expected<std::filesystem::path, std::string> install_whisper_road_models(const std::filesystem::path& data_home);

// Adds the TEN voice-activity model, which the speech gate runs, to the installation in
// `data_home`/kavrel, where install_road_models puts it beside the other.
void install_ten_vad(const std::filesystem::path& data_home);

// This computer's Piper voice (the real English one scripts/bootstrap links under .deps/real-models)
// in `kavrel_data` (what install_road_models returns), where the resource manager puts it; an error
// saying how to get it when it is missing.
std::expected<void, std::string> install_piper_voice(const std::filesystem::path& kavrel_data);

// Stand-ins for the speech synthesis payloads in `kavrel_data` (what install_road_models returns): the
// CosyVoice2 files and the synthesis runtime's library, as placeholders. Admission asks for them
// before it queues any request; nothing loads them while the cloud voice speaks.
void install_synthesis_placeholders(const std::filesystem::path& kavrel_data);

inline constexpr std::size_t kRoadBlock = 320;  // 20 ms at 16 kHz

// Pushes `samples` to the desktop stream as 20 ms blocks at the pace a capture
// device delivers them. `pushed`, when set, runs right after each accepted
// block with the number of samples pushed so far. Stops at the first refusal
// and returns its status.
KavrelSdkStatus push_in_real_time(const SdkApi& sdk, KavrelSdkSession* session, const std::vector<float>& samples,
                                  const std::function<void(std::size_t)>& pushed = {});
// The same into the microphone stream.
KavrelSdkStatus push_mic_in_real_time(const SdkApi& sdk, KavrelSdkSession* session, const std::vector<float>& samples,
                                      const std::function<void(std::size_t)>& pushed = {});

// espeak-ng speech of `text` (made in `dir`) followed by `silence` of zeros.
std::expected<std::vector<float>, std::string> speech_then_silence(const std::string& text,
                                                                   const std::filesystem::path& dir,
                                                                   std::chrono::milliseconds silence);

// Words inserted, dropped or replaced to go from `heard` to `said`, each a list of words
// (tests/runtimes/runtime_support.h's words_of).
std::size_t word_distance(const std::vector<std::string>& said, const std::vector<std::string>& heard);

// Creates the host's engine against the stand-in at `base` and signs it in
// with `token` the way the application does: the API base in the host record
// and in "sdk.set_endpoints", the access token, then "auth.set_credential".
std::expected<void, std::string> create_signed_in(TestHost& host, const std::string& base, const std::string& token);

// Starts the stand-in in this process with its sign-in routes, then creates
// the host's engine against it signed in with `token` (create_signed_in).
std::expected<devcloud::testing::DevcloudHandle, std::string> start_cloud_signed_in(TestHost& host,
                                                                                    const std::string& token);

}  // namespace kavrel::testing
