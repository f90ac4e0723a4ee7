/*
 * Creates the two built-in capture sources and looks them up together with the extras added later.
 */
#include "engine/audio/audio_sources.h"

#include <mutex>

namespace kavrel::audio {

std::shared_ptr<AudioSources> AudioSources::create(std::uint32_t seconds, std::uint32_t rate) {
  // Widened before multiplying, so the product is not computed in 32 bits.
  const std::size_t len = std::size_t{seconds} * rate;
  auto desktop = std::make_shared<const AudioSource>(AudioSource{"desktop", CaptureRing::create(len), kDesktopSourceId,
                                                                 0, 0, 0});
  auto game = std::make_shared<const AudioSource>(AudioSource{"game", CaptureRing::create(len), kGameSourceId, 0, 1, 1});
  return std::shared_ptr<AudioSources>(new AudioSources(std::move(desktop), std::move(game)));
}

std::vector<std::shared_ptr<const AudioSource>> AudioSources::all() const {
  std::shared_lock r(extras_lock_);
  // The copy is made under the lock; the caller then holds its own references and can iterate
  // while extras are added.
  std::vector<std::shared_ptr<const AudioSource>> out{desktop_, game_};
  out.insert(out.end(), extras_.begin(), extras_.end());
  return out;
}

std::shared_ptr<const AudioSource> AudioSources::get(std::uint32_t id) const {
  // The built-in ids are answered first and without the lock, so an extra carrying id 1 or 2 is
  // never returned here.
  if (id == kDesktopSourceId) return desktop_;
  if (id == kGameSourceId) return game_;
  std::shared_lock r(extras_lock_);
  for (const auto& s : extras_) {
    if (s->id == id) return s;
  }
  return nullptr;
}

void AudioSources::add_extra(std::shared_ptr<const AudioSource> source) {
  std::unique_lock w(extras_lock_);
  extras_.push_back(std::move(source));
}

}  // namespace kavrel::audio
