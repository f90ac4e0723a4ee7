/*
 * Keeps decode times, one for each pair of processor key and model, in a process-wide list guarded
 * by a mutex, and mirrors that list to a JSON file. use_file sets the path and merges the file's
 * rows into the list; measured answers from the list alone; record changes the list and then
 * writes all of it out. Both look up rows by the text processor_key builds from /proc/cpuinfo and
 * a core count. Until use_file has set a path, recorded figures live in memory only.
 */
#include "engine/models/pace_store.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/log/log.h"

namespace kavrel::models::pace_store {
namespace {

struct PaceFigure {
  std::string processor;
  std::string model;
  double seconds = 0.0;
};

// `lock` guards both `file` and `figures`; the functions below take it before they touch either.
struct PaceStore {
  std::mutex lock;
  std::filesystem::path file;
  std::vector<PaceFigure> figures;
};

PaceStore& pace_figures() {
  static PaceStore s;
  return s;
}

std::vector<PaceFigure> read_pace_figures(const std::filesystem::path& file) {
  std::vector<PaceFigure> out;
  std::ifstream in(file, std::ios::binary);
  if (!in) return out;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions switched off, broken JSON gives a discarded value, which is no object, so it
  // ends in the same warning as a wrong layout. A file that cannot be opened has already returned
  // above without one.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (!doc.is_object() || !doc.contains("measured") || !doc["measured"].is_array()) {
    log::warn("[ASR] {} is not a list of measured decodes; the models are measured again", file.string());
    return out;
  }
  for (const auto& row : doc["measured"]) {
    if (!row.is_object() || !row.contains("processor") || !row["processor"].is_string() || !row.contains("model") ||
        !row["model"].is_string() || !row.contains("decode_s") || !row["decode_s"].is_number())
      continue;
    const double seconds = row["decode_s"].get<double>();
    // Negated so that a NaN would be dropped along with zero and negative times.
    if (!(seconds > 0.0)) continue;
    out.push_back({row["processor"].get<std::string>(), row["model"].get<std::string>(), seconds});
  }
  return out;
}

}  // namespace

std::filesystem::path file_in(const std::filesystem::path& data_dir) { return data_dir / "whisper_pace.json"; }

namespace {

// The processor's name and its instruction sets of 8-bit products, read once.
std::string read_processor_sets() {
  std::string name = "unknown processor";
  std::string flags;
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key(line.data(), colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    std::string_view value(line);
    value.remove_prefix(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (key == "model name" && name == "unknown processor") name = std::string(value);
    // The spaces at both ends let the search below match whole words: " avx_vnni " is not found in
    // " avx_vnni_int8 ".
    if (key == "flags" && flags.empty()) flags = " " + std::string(value) + " ";
    if (name != "unknown processor" && !flags.empty()) break;
  }
  std::string sets;
  // The order of this list, not that of the flags line, fixes the order in the key, so the same
  // processor gives the same text each time.
  for (std::string_view set : {"avx512_vnni", "avx_vnni", "avx512bw", "avx2"}) {
    if (flags.find(" " + std::string(set) + " ") == std::string::npos) continue;
    if (!sets.empty()) sets += ' ';
    sets += set;
  }
  return name + " [" + sets + "]";
}

}  // namespace

std::string processor_key(unsigned cores) {
  static const std::string processor = read_processor_sets();
  return processor + " x" + std::to_string(cores);
}

void use_file(const std::filesystem::path& file) {
  PaceStore& s = pace_figures();
  {
    std::lock_guard held(s.lock);
    if (s.file == file) return;  // read already: every choice of a model calls this
  }
  // Read without the lock, so disk access holds up no lookup. Another thread may set the same path
  // meanwhile, hence the second check once the lock is held.
  auto figures = read_pace_figures(file);
  std::lock_guard held(s.lock);
  if (s.file == file) return;
  s.file = file;
  // Figures measured before the file was known (none, as a rule) stay beside the file's.
  for (auto& f : figures) {
    // A figure already in memory wins over the file's, and of two rows for the same pair in the
    // file the first wins.
    const bool known = std::ranges::any_of(
        s.figures, [&](const PaceFigure& g) { return g.processor == f.processor && g.model == f.model; });
    if (!known) s.figures.push_back(std::move(f));
  }
}

std::optional<float> measured(const WhisperModel& model, unsigned cores) {
  const std::string processor = processor_key(cores);
  PaceStore& s = pace_figures();
  std::lock_guard held(s.lock);
  for (const PaceFigure& f : s.figures) {
    if (f.processor == processor && f.model == model.size) return static_cast<float>(f.seconds);
  }
  return std::nullopt;
}

bool record(const WhisperModel& model, unsigned cores, double seconds) {
  const std::string processor = processor_key(cores);
  PaceStore& s = pace_figures();
  std::lock_guard held(s.lock);
  auto it = std::ranges::find_if(
      s.figures, [&](const PaceFigure& f) { return f.processor == processor && f.model == model.size; });
  if (it == s.figures.end()) {
    s.figures.push_back({processor, std::string(model.size), seconds});
  } else {
    it->seconds = seconds;
  }
  // With no path set the figure is in the list, but the result is false and nothing is logged.
  if (s.file.empty()) return false;
  nlohmann::json rows = nlohmann::json::array();
  // Writes the rows of other processors and core counts too; the file is replaced whole, so
  // leaving them out would lose them.
  for (const PaceFigure& f : s.figures) rows.push_back({{"processor", f.processor}, {"model", f.model}, {"decode_s", f.seconds}});
  const nlohmann::json doc = {{"measured", rows}};
  if (auto written = kavrel::fs::write_json_atomic(s.file, doc.dump(2) + "\n"); !written) {
    log::warn("[ASR] the measured Whisper decodes could not be kept in {}", s.file.string());
    return false;
  }
  return true;
}

void forget_all() {
  PaceStore& s = pace_figures();
  std::lock_guard held(s.lock);
  s.figures.clear();
  // Clearing the path as well makes use_file read the same file again instead of returning early.
  // The file on disk is left alone.
  s.file.clear();
}

}  // namespace kavrel::models::pace_store
