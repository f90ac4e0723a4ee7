#pragma once
// Hotword text staged as a temporary file for recognizers that read hotwords
// from a file. The file lives as long as its handle.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace kavrel::asr::hotwords {

class StagedFile {
 public:
  explicit StagedFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~StagedFile();
  StagedFile(StagedFile&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  const std::string& path() const noexcept { return path_.native(); }

 private:
  std::filesystem::path path_;
};

// Writes the text to a new file "kavrel-hw-<pid>-..." in the temporary folder.
std::expected<StagedFile, std::string> stage_file(const std::shared_ptr<const std::string>& text);

}  // namespace kavrel::asr::hotwords
