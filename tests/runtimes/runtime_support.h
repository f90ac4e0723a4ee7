#pragma once
// Helpers shared by the runtime tests: a scratch folder, a small WAV reader,
// speech made with espeak-ng + sox, the words of a recognised text, and capture
// of the process's stderr.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::test {

inline constexpr int kSampleRate = 16000;

// $KAVREL_DEPS_DIR/<relative>.
std::filesystem::path deps_path(const std::string& relative);

struct Wav {
  int sample_rate = 0;
  std::vector<float> samples;  // mono, [-1, 1]
};

// Mono RIFF/WAVE with 16-bit PCM or 32-bit IEEE float samples; anything else is an error.
std::expected<Wav, std::string> read_wav(const std::filesystem::path& file);

// True when `program` is an executable file in one of $PATH's folders.
bool have_program(const std::string& program);

// Runs argv[0] (searched in $PATH) with the given arguments; error text on
// failure to start or a non-zero exit.
std::expected<void, std::string> run_program(const std::vector<std::string>& argv);

// Speech for `text` as a 16 kHz mono 16-bit WAV file written into `dir`
// (espeak-ng with its `voice`, English unless named, then sox); returns its path.
std::expected<std::filesystem::path, std::string> write_speech_wav(const std::string& text,
                                                                   const std::filesystem::path& dir,
                                                                   const std::string& voice = "en");

// English speech for `text`, 16 kHz mono: espeak-ng writes a WAV into `dir`,
// sox converts it to 16 kHz 16-bit mono, read_wav reads it back.
std::expected<std::vector<float>, std::string> synthesize_speech(const std::string& text,
                                                                 const std::filesystem::path& dir);

// "good game" spoken (synthesize_speech), made once per process; empty, with the error on stderr,
// when it could not be made.
const std::vector<float>& good_game_speech();

// Faint deterministic white noise (peak `amplitude`), a stand-in for a quiet room.
std::vector<float> quiet_noise(std::size_t count, float amplitude, std::uint32_t seed);

// The lower-case words of `text` (letters, digits and apostrophes), as word error rates count them.
std::vector<std::string> words_of(std::string_view text);
// How many of the words of `reference` `heard` has too, each counted as often as it comes.
std::size_t words_shared(std::string_view reference, std::string_view heard);
// What `heard` misses of `plain` (a sentence as a recognizer heard it in the usual way), said in
// words: its first two words ("its beginning"), more than one word's length at its end ("its
// end": fewer words than all but one of `plain`'s), or more than a quarter of its words (Whisper tiny spells a word or two of the same audio differently from one decode
// to the next); empty where it has them all. Judges whether a sentence was heard whole, not how.
std::string words_missed(const std::string& plain, const std::string& heard);

// Redirects file descriptor 2 into a temporary file until finish() (or destruction).
// Catches what C libraries write with fprintf(stderr) as well as std::cerr.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string finish();

 private:
  int saved_fd_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace kavrel::test
