#pragma once
// This computer's voice on the processor: a Piper VITS voice run through
// sherpa-onnx's offline text-to-speech. It needs no graphics processor and no
// llama.cpp runtime, speaks the language of its espeak-ng voice in its one
// speaker, and stands in the local engine's slot where the CosyVoice2 files are
// not installed.
//
// The voice's folder (the installed "tts/piper-en-us-ljspeech"):
//   model.onnx      the VITS graph with the metadata that makes sherpa-onnx run
//                   it as a Piper voice ("comment" piper, "voice" the espeak-ng
//                   voice, "sample_rate", "n_speakers", "language")
//   tokens.txt      its phoneme table
//   espeak-ng-data/ espeak-ng's phoneme tables and the voice language's dictionary
// Everything sherpa-onnx would end the process over is checked first, and a
// folder that cannot load is refused with a message naming the file at fault.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::inference {
struct SherpaRuntime;
}

namespace kavrel::tts::piper {

inline constexpr std::string_view kPiperResource = "tts/piper-en-us-ljspeech";
// Where the resource manager installs it: a package of the catalogue's "other" category.
inline constexpr std::string_view kPiperCategoryFolder = "other";
inline constexpr std::string_view kPiperPackage = "piper-en-us-ljspeech";
inline constexpr std::string_view kModelFile = "model.onnx";
inline constexpr std::string_view kTokensFile = "tokens.txt";
inline constexpr std::string_view kEspeakFolder = "espeak-ng-data";

// The process's sherpa-onnx, set once by the engine's start-up; none until then.
void set_sherpa_runtime(std::shared_ptr<const inference::SherpaRuntime> runtime);
std::shared_ptr<const inference::SherpaRuntime> sherpa_runtime();

// The folder holds the voice's three parts (files present and not empty; no model is read).
bool voice_files_present(const std::filesystem::path& folder);

// What the voice says of itself.
struct VoiceInfo {
  std::string espeak_voice;            // "en-us"
  std::vector<std::string> languages;  // base codes it speaks: {"en"}
  std::uint32_t sample_rate = 0;
};
// The voice's metadata, checked as sherpa-onnx needs it (read with ONNX Runtime, then kept per
// model file and modification time).
std::expected<VoiceInfo, std::string> read_voice_info(const std::filesystem::path& folder);
// The languages of the voice installed in `folder`; empty when none is installed or it is unusable.
std::vector<std::string> installed_languages(const std::filesystem::path& folder);

class PiperVoice {
 public:
  // Checks the folder and creates the synthesizer on `threads` threads of the processor.
  static std::expected<std::unique_ptr<PiperVoice>, std::string> load(const std::filesystem::path& folder,
                                                                     std::shared_ptr<const inference::SherpaRuntime> runtime,
                                                                     std::int32_t threads);
  ~PiperVoice();
  PiperVoice(const PiperVoice&) = delete;
  PiperVoice& operator=(const PiperVoice&) = delete;

  // One text at the model's rate, mono floats. Refused for a language the voice does not speak.
  std::expected<std::vector<float>, std::string> speak(std::string_view text, std::string_view language);

  std::uint32_t sample_rate() const noexcept { return info_.sample_rate; }
  const VoiceInfo& info() const noexcept { return info_; }
  // The language's base code (before "-" or "_", lower case) is one the voice speaks.
  bool speaks(std::string_view language) const;

 private:
  PiperVoice() = default;
  std::shared_ptr<const inference::SherpaRuntime> runtime_;
  const void* tts_ = nullptr;
  VoiceInfo info_;
  std::mutex lock_;
};

// The threads a voice runs on: half the processors, 1 or 2.
std::int32_t default_threads();

}  // namespace kavrel::tts::piper
