#include "engine/audio/mute_state.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/contract/audio_records.h"
#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/log/log.h"
#include "engine/host/runtime_handle.h"

namespace kavrel::audio {
// The file's form: the contract's mute record, {"micMuted", "desktopMuted"} or the array [mic, desktop].
using ops::records::AudioMuteConfig;
}  // namespace kavrel::audio

namespace kavrel::audio {

std::optional<MuteFlags> AudioMuteState::current() const {
  std::shared_lock r(lock_);
  return flags_;
}

std::optional<std::filesystem::path> AudioMuteState::kept_aside() const {
  std::shared_lock r(lock_);
  return kept_aside_;
}

void AudioMuteState::set_kept_aside(std::filesystem::path aside) {
  std::unique_lock w(lock_);
  kept_aside_ = std::move(aside);
}

MuteFlags persist(AudioMuteState& state, MuteFlags flags) {
  {
    std::unique_lock w(state.lock_);
    state.flags_ = flags;
    state.kept_aside_.reset();
  }
  if (!state.file_) return flags;
  std::lock_guard order(state.write_lock_);
  // Write what is stored now: a later persist that overtook this one wins on disk as in memory.
  MuteFlags latest = state.current().value_or(flags);
  auto text = json::to_text(AudioMuteConfig{latest.mic_muted, latest.desktop_muted});
  if (!text) {
    log::warn("[AUDIO-MUTE] persist failed: {}", text.error().text());
    return flags;
  }
  if (auto written = fs::write_json_atomic(*state.file_, *text); !written)
    log::warn("[AUDIO-MUTE] persist failed: {}", written.error().message());
  return flags;
}

namespace mute_state {

std::optional<std::filesystem::path> default_file() {
  auto path = runtime::audio_mute_path(platform::PathEnv::from_process());
  if (!path) {
    log::warn("[AUDIO-MUTE] no data folder, the mute state is not kept: {}", path.error().message());
    return std::nullopt;
  }
  return *path;
}

std::shared_ptr<AudioMuteState> create(bool persist, const std::optional<std::filesystem::path>& file) {
  if (!persist || !file) return std::make_shared<AudioMuteState>();
  // The file is only ever replaced whole, so a file that cannot be read or parsed was damaged
  // from outside. It may have held "muted": start with both flags muted rather than none, which
  // would let a microphone the user had muted go live. The next change replaces the file.
  // The damaged file is kept aside before that change can replace it.
  static constexpr MuteFlags kDamagedFile{true, true};
  auto damaged = [&file] {
    auto state = std::make_shared<AudioMuteState>(file, kDamagedFile);
    if (auto aside = fs::set_aside(*file)) {
      log::warn("[AUDIO-MUTE] the unreadable file is kept aside as {}", aside->string());
      state->set_kept_aside(std::move(*aside));
    } else if (aside.error().code == fs::FsErrc::rename) {
      log::warn("[AUDIO-MUTE] the unreadable file could not be kept aside: {}", aside.error().message());
    }
    return state;
  };
  auto text = fs::read_file(*file, 64 * 1024);
  if (!text) {
    if (text.error().code == fs::FsErrc::not_found) return std::make_shared<AudioMuteState>(file);
    log::warn("[AUDIO-MUTE] read failed, starting muted: {}", text.error().message());
    return damaged();
  }
  auto read = json::from_text<AudioMuteConfig>(*text);
  if (!read) {
    log::warn("[AUDIO-MUTE] file unparseable, starting muted: {}", read.error().text());
    return damaged();
  }
  return std::make_shared<AudioMuteState>(file, MuteFlags{read->mic_muted, read->desktop_muted});
}

}  // namespace mute_state

}  // namespace kavrel::audio
