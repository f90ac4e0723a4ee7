/*
 * Makes the speech that runtime tests feed to recognizers, judges the text that comes back, and
 * records what is written to file descriptor 2. Speech starts as text, goes through two child
 * processes, comes back from disk through a small chunk-walking WAV reader and ends as float
 * samples; errors travel up as text in std::expected. The cached utterance is made on first
 * request and kept for the life of the process. The capture object swaps a process-wide
 * descriptor, so its start and finish must bracket the calls under test.
 */
#include "tests/runtimes/runtime_support.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <map>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <span>
#include <string_view>
#include <utility>

extern char** environ;

namespace kavrel::test {
namespace fs = std::filesystem;

fs::path deps_path(const std::string& relative) { return fs::path{KAVREL_DEPS_DIR} / relative; }

namespace {

// Assembled byte by byte, so host byte order and alignment do not matter; at + 3 must lie inside
// b. Bytes 80 3E 00 00 give 0x3E80, or 16000.
std::uint32_t le32(std::span<const unsigned char> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}
std::uint16_t le16(std::span<const unsigned char> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

std::expected<Wav, std::string> read_wav(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::unexpected("cannot open " + file.string());
  }
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  const std::span<const unsigned char> b{bytes};
  auto tag = [&](std::size_t at) { return std::string_view{reinterpret_cast<const char*>(&b[at]), 4}; };
  if (b.size() < 12 || tag(0) != "RIFF" || tag(8) != "WAVE") {
    return std::unexpected(file.string() + ": not a RIFF/WAVE file");
  }
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_format = false;
  std::size_t at = 12;
  // A chunk header takes 8 bytes: a 4-byte tag and a little-endian size. Fewer bytes at the end
  // stop the walk, which then reports the missing data chunk.
  while (at + 8 <= b.size()) {
    const std::string_view id = tag(at);
    const std::uint32_t size = le32(b, at + 4);
    const std::size_t body = at + 8;
    // espeak-ng streams its WAV and leaves the data size at 0xFFFFFFFF: clamp to the file.
    const std::size_t available = std::min<std::size_t>(size, b.size() - body);
    if (id == "fmt ") {
      // The bit depth at offsets 14 and 15 is the last basic field read, hence 16 bytes.
      if (available < 16) {
        return std::unexpected(file.string() + ": short fmt chunk");
      }
      format = le16(b, body);
      channels = le16(b, body + 2);
      rate = le32(b, body + 4);
      bits = le16(b, body + 14);
      if (format == 0xFFFE && available >= 26) {  // WAVE_FORMAT_EXTENSIBLE: sub-format in the GUID
        format = le16(b, body + 24);
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) {
        return std::unexpected(file.string() + ": data before fmt");
      }
      if (channels != 1) {
        return std::unexpected(file.string() + ": " + std::to_string(channels) + " channels, want mono");
      }
      Wav wav{static_cast<int>(rate), {}};
      if (format == 1 && bits == 16) {
        // Stopping at i + 2 <= available drops an odd last byte. Dividing by 32768 turns -32768
        // into -1.0 and 32767 into just under 1.0.
        for (std::size_t i = 0; i + 2 <= available; i += 2) {
          wav.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(b, body + i))) / 32768.0F);
        }
      } else if (format == 3 && bits == 32) {
        for (std::size_t i = 0; i + 4 <= available; i += 4) {
          wav.samples.push_back(std::bit_cast<float>(le32(b, body + i)));
        }
      } else {
        return std::unexpected(file.string() + ": format " + std::to_string(format) + " with " +
                               std::to_string(bits) + " bits is not supported");
      }
      return wav;
    }
    // The clamped size is used, so a huge declared size moves at to the file's end or one past it,
    // and the loop stops. A body at 20 with 5 bytes puts the next header at 26.
    at = body + available + (available & 1U);  // chunks are padded to even sizes
  }
  return std::unexpected(file.string() + ": no data chunk");
}

bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    const fs::path candidate = fs::path{dir.empty() ? "." : dir} / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      return true;
    }
  }
  return false;
}

std::expected<void, std::string> run_program(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow argv's strings, so argv must stay alive until the spawn returns. It must
  // hold at least the program name, which args[0] and the messages use.
  for (const auto& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so rc and not errno goes into the message.
  if (const int rc = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rc != 0) {
    return std::unexpected("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped and its output
  // perhaps half written.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return std::unexpected("waitpid: " + std::string{std::strerror(errno)});
    }
  }
  // Death by a signal counts as failure too. The number shown is the raw wait status, in which
  // exit code 1 reads 256 on Linux.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::unexpected(argv[0] + " failed with status " + std::to_string(status));
  }
  return {};
}

std::expected<fs::path, std::string> write_speech_wav(const std::string& text, const fs::path& dir,
                                                      const std::string& voice) {
  const fs::path raw = dir / "espeak.wav";
  const fs::path converted = dir / "speech-16k.wav";
  // No shell is involved: text travels as one argument, so its spaces and quotes need no escaping.
  if (auto ok = run_program({"espeak-ng", "-v", voice, "-s", "150", "-w", raw.string(), text}); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = run_program({"sox", raw.string(), "-r", std::to_string(kSampleRate), "-c", "1", "-b", "16",
                             "-e", "signed-integer", converted.string()});
      !ok) {
    return std::unexpected(ok.error());
  }
  return converted;
}

std::expected<std::vector<float>, std::string> synthesize_speech(const std::string& text, const fs::path& dir) {
  auto converted = write_speech_wav(text, dir);
  if (!converted) {
    return std::unexpected(converted.error());
  }
  auto wav = read_wav(*converted);
  if (!wav) {
    return std::unexpected(wav.error());
  }
  if (wav->sample_rate != kSampleRate) {
    return std::unexpected("sox wrote " + std::to_string(wav->sample_rate) + " Hz");
  }
  return std::move(wav->samples);
}

const std::vector<float>& good_game_speech() {
  // A static local runs its initializer once, even with several threads, and a failed attempt is
  // kept as the empty vector and not retried. The process id in the folder name keeps parallel
  // test processes apart.
  static const std::vector<float> speech = [] {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / ("kavrel-speech-" + std::to_string(::getpid()));
    fs::create_directories(dir, ec);
    auto samples = synthesize_speech("good game", dir);
    fs::remove_all(dir, ec);
    if (!samples) std::cerr << "good game speech: " << samples.error() << '\n';
    return samples ? std::move(*samples) : std::vector<float>{};
  }();
  return speech;
}

std::vector<float> quiet_noise(std::size_t count, float amplitude, std::uint32_t seed) {
  // The same seed repeats the same samples with a given standard library: the engine's sequence is
  // fixed by the standard, the distribution's mapping is not.
  std::mt19937 engine{seed};
  std::uniform_real_distribution<float> dist{-amplitude, amplitude};
  std::vector<float> out(count);
  for (auto& s : out) {
    s = dist(engine);
  }
  return out;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (const char ch : text) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 127.
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) != 0 || c == '\'') {
      word += static_cast<char>(std::tolower(c));
    } else if (!word.empty()) {
      words.push_back(std::exchange(word, {}));
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// Matches words as a multiset, so their order plays no part: left holds how often a heard word is
// still unmatched. Reference "go go go" against heard "go go" gives 2.
std::size_t words_shared(std::string_view reference, std::string_view heard) {
  std::map<std::string, int> left;
  for (const auto& w : words_of(heard)) ++left[w];
  std::size_t shared = 0;
  for (const auto& w : words_of(reference)) {
    if (left[w] > 0) {
      --left[w];
      ++shared;
    }
  }
  return shared;
}

std::string words_missed(const std::string& plain, const std::string& heard) {
  const auto reference = words_of(plain);
  const auto words = words_of(heard);
  if (reference.size() < 3) return "the sentence was heard as \"" + plain + "\"";
  const std::size_t shared = words_shared(plain, heard);
  // One extra word before the beginning is tolerated: the first reference word may stand at index
  // 0 or 1, and the second must follow it directly.
  const auto first = std::find(words.begin(), words.end(), reference[0]);
  if (first == words.end() || first - words.begin() > 1 || first + 1 == words.end() || *(first + 1) != reference[1])
    return "its beginning";
  // For 8 reference words, 7 heard words pass and 6 report the end.
  if (words.size() + 1 < reference.size()) return "its end";
  // Whole-number form of shared / size < 3/4. With 8 words, 6 shared pass (24 < 24 is false) and 5
  // give "3 of its words".
  if (4 * shared < 3 * reference.size()) return std::to_string(reference.size() - shared) + " of its words";
  return {};
}

StderrCapture::StderrCapture() {
  // Text already buffered belongs to the old stderr, so it is flushed before descriptor 2 changes.
  std::fflush(stderr);
  std::cerr.flush();
  file_ = std::tmpfile();
  saved_fd_ = ::dup(STDERR_FILENO);
  if (file_ == nullptr || saved_fd_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
    std::perror("StderrCapture");
    std::abort();
  }
}

std::string StderrCapture::finish() {
  if (saved_fd_ < 0) {
    return {};
  }
  // Flushed while descriptor 2 still leads to the file; after the restore, buffered text would
  // miss the capture and go to the real stderr.
  std::fflush(stderr);
  std::cerr.flush();
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  // Marks the capture as finished: a second finish(), the destructor's included, returns at once
  // with an empty string.
  saved_fd_ = -1;
  std::string text;
  // Descriptor 2 was a duplicate sharing this file's offset, so the position stands after the last
  // text written.
  std::rewind(file_);
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
    text.append(buffer, n);
  }
  std::fclose(file_);
  file_ = nullptr;
  return text;
}

StderrCapture::~StderrCapture() { finish(); }

}  // namespace kavrel::test
