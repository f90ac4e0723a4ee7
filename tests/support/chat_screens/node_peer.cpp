/*
 * Runs an OCR script under Node as a child process and turns the JSON it prints into text lines or
 * timings. installed() only fills in paths, so a caller asks missing() before read() or
 * time_reads(), neither of which checks for itself. Both go through run_program, and a failed run
 * comes back as its error string.
 */
#include "tests/support/chat_screens/node_peer.h"

#include <algorithm>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/support/chat_screens/chat_screens.h"

namespace kavrel::testing::chat_screens {
namespace fs = std::filesystem;

NodePeer NodePeer::installed() {
  NodePeer p;
  p.node = "/usr/bin/node";
  p.package = fs::path{KAVREL_DEPS_DIR} / "ocr-peer";
  p.script = fs::path{KAVREL_SOURCE_DIR} / "tests/support/chat_screens/yardstick/peer.mjs";
  p.models = fs::path{KAVREL_DEPS_DIR} / "ocr-models/assets";
  return p;
}

std::string NodePeer::missing() const {
  if (!fs::exists(node)) return "node is not installed (" + node.string() + ")";
  if (!fs::exists(package / "node_modules/@gutenye/ocr-node"))
    return "the Node OCR peer is not installed (scripts/bootstrap puts it at " + package.string() + ")";
  if (!fs::exists(models / "ch_PP-OCRv4_det_infer.onnx")) return "no OCR models at " + models.string();
  return {};
}

std::expected<std::map<fs::path, std::vector<PeerLine>>, std::string> NodePeer::read(
    const std::vector<fs::path>& images, int threads, std::map<fs::path, double>* ms) const {
  std::vector<std::string> argv{node.string(), script.string(), package.string(), models.string(),
                                std::to_string(threads)};
  for (const auto& i : images) argv.push_back(i.string());
  auto out = run_program(argv);
  if (!out) return std::unexpected(out.error());
  std::map<fs::path, std::vector<PeerLine>> result;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    // With exceptions off, bad JSON gives a discarded value, so a stray line of output ends the
    // read with an error that quotes it.
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.contains("image")) return std::unexpected("peer printed: " + line);
    const fs::path image{doc["image"].get<std::string>()};
    // Made even when the image has no text lines: an empty entry means nothing was read in it, an
    // absent key that nothing was printed for it.
    auto& read = result[image];
    if (ms) (*ms)[image] = doc.value("ms", 0.0);
    for (const auto& l : doc["lines"]) {
      PeerLine pl;
      pl.text = l.value("text", "");
      pl.score = l.value("score", 0.0);
      double ys = 0, xmin = 1e9;
      for (const auto& pt : l["box"]) {
        ys += pt[1].get<double>();
        xmin = std::min(xmin, pt[0].get<double>());
      }
      // Corners at y 10, 12, 30 and 32 give 84 / 4 = 21. An empty box gets 0, as 0.0 / 0.0 is NaN,
      // which the sort below could not order.
      pl.top = l["box"].empty() ? 0 : ys / static_cast<double>(l["box"].size());
      pl.left = xmin;
      read.push_back(std::move(pl));
    }
    // Stable, so lines with equal tops stay in the order printed.
    std::stable_sort(read.begin(), read.end(), [](const PeerLine& a, const PeerLine& b) { return a.top < b.top; });
  }
  return result;
}

std::expected<std::vector<double>, std::string> NodePeer::time_reads(const fs::path& image, int threads,
                                                                     int runs) const {
  auto out = run_program({node.string(), script.string(), "--bench", std::to_string(runs), package.string(),
                          models.string(), std::to_string(threads), image.string()});
  if (!out) return std::unexpected(out.error());
  auto doc = nlohmann::json::parse(*out, nullptr, false);
  // Here the whole output must be one JSON object, not one per line as in read().
  if (doc.is_discarded() || !doc.contains("ms")) return std::unexpected("peer printed: " + *out);
  return doc["ms"].get<std::vector<double>>();
}

}  // namespace kavrel::testing::chat_screens
