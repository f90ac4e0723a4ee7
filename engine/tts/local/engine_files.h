#pragma once
// Whether a local synthesis engine can be loaded: where its files are, which of
// them are there, where the llama.cpp runtime used for synthesis lies, and the
// background fetch of missing engine files through the resource manager.
//
// CosyVoice2 reads eleven files from the folder of "tts/cosyvoice2-0_5b";
// five of them may also lie under a role name ("vocoder.onnx" for
// "hift.onnx"...), which is used when it is a regular file. Qwen3-TTS reads
// "talker.gguf" and "mmproj.gguf" from "tts/qwen3-tts-0_6b"; each must be larger
// than 1 MiB to count.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/models/model_families.h"

namespace kavrel::resources {
class ResourceManager;
}

namespace kavrel::tts {

struct PayloadCheck;  // engine_synth.h

inline constexpr std::string_view kCosyResource = "tts/cosyvoice2-0_5b";
inline constexpr std::string_view kQwenTtsResource = "tts/qwen3-tts-0_6b";
inline constexpr std::string_view kVoiceRuntimeResource = "runtime/llama-vulkan-tts";

// The CosyVoice2 files in the order of every check and of every missing-files list: its family's.
inline constexpr std::span<const std::string_view> kCosyFiles = models::family("cosyvoice2").files;

inline constexpr std::string_view kTalkerFile = "talker.gguf";
inline constexpr std::string_view kProjectorFile = "mmproj.gguf";
// A Qwen3-TTS file counts when it holds at least this many bytes (more than 1 MiB).
inline constexpr std::uint64_t kQwenFileMinBytes = 1'048'577;

// Engine files are asked for again at most this often.
inline constexpr std::chrono::seconds kEngineFilesRequeue{600};

namespace resources {

// The installed folder of a resource id ("category/name") through the engine's resolver; an id
// without "/" gives the store root joined with the id.
std::filesystem::path resource_path(std::string_view id);
// `folder`/`name`, or the role name of `name` when that is a regular file there (links followed).
std::filesystem::path resolve_cosy_file(const std::filesystem::path& folder, std::string_view name);
// A regular file (links followed) of at least `min_bytes`; false on any error.
bool is_file_at_least(const std::filesystem::path& path, std::uint64_t min_bytes) noexcept;
// The canonical names of the CosyVoice2 files that are not regular files in `folder` (an empty
// file counts), in table order.
std::vector<std::string> missing_cosy_files(const std::filesystem::path& folder);
// All eleven CosyVoice2 files are regular files of at least one byte.
bool cosy_files_complete(const std::filesystem::path& folder);
// "talker.gguf" and "mmproj.gguf" in `folder` are regular files of more than 1 MiB.
bool qwen_files_present(const std::filesystem::path& folder);
// The files of the chosen engine are in its installed folder.
bool engine_files_present(bool use_cosyvoice);
// The Piper voice's folder: the resource manager's installed package, else the resource's folder.
std::filesystem::path piper_voice_dir();
// The Piper voice's files are in its installed folder.
bool piper_voice_present();
// A local engine of the kind can load: its files and the synthesis runtime, or, in CosyVoice2's
// place, the Piper voice (which needs no runtime).
bool local_voice_ready(bool use_cosyvoice);

// When engine files were last asked for; a request is due when none was made yet or at least
// kEngineFilesRequeue whole seconds have passed.
class RequeueGate {
 public:
  // True (and `now` recorded) when a request is due at `now`.
  bool take(std::chrono::steady_clock::time_point now);

 private:
  std::mutex lock_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};
// The gate of the process: it survives engine loads and unloads.
RequeueGate& engine_files_gate();

// Asks `manager` in the background (a task on `executor`) to fetch the chosen engine's files,
// at most once every 600 s in the process; nothing when there is no manager. Never blocks.
void queue_engine_files(bool use_cosyvoice, std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                        const boost::asio::any_io_executor& executor);
// The same with the gate passed in.
void queue_engine_files(bool use_cosyvoice, std::shared_ptr<::kavrel::resources::ResourceManager> manager,
                        const boost::asio::any_io_executor& executor, RequeueGate& gate);

}  // namespace resources

namespace service {

// The llama.cpp runtime for synthesis: `recognition_dir` when it holds the multimodal library,
// else `voice_dir` (unchecked).
std::filesystem::path tts_runtime_dir(const std::filesystem::path& recognition_dir,
                                      const std::filesystem::path& voice_dir);
// The same over the recognition loader's runtime folder and the folder of "runtime/llama-vulkan-tts".
std::filesystem::path tts_runtime_dir();
// The multimodal library is a regular file in `runtime_dir`.
bool mtmd_library_present(const std::filesystem::path& runtime_dir);
bool mtmd_runtime_present();
// The canonical names of the CosyVoice2 files missing from its installed folder.
std::vector<std::string> tts_model_files();

inline constexpr std::uint8_t kStatusCosyFilesMissing = 1U << 0U;
inline constexpr std::uint8_t kStatusNoMtmdRuntime = 1U << 1U;
// Bit 0: a CosyVoice2 file is missing; bit 1: the synthesis runtime has no multimodal library.
std::uint8_t engine_status_bits(const std::vector<std::string>& missing_cosy, bool mtmd_present) noexcept;
std::uint8_t engine_status_bits();
// The synthesis service's payload checks over the installed folders: the CosyVoice2 missing-file
// list is not empty; the synthesis runtime folder lacks the multimodal library.
PayloadCheck installed_payloads();

}  // namespace service

}  // namespace kavrel::tts
