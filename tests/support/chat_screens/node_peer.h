// The Node OCR peer (installed by the bootstrap under .deps/ocr-peer) on the
// bootstrap's PP-OCRv4 models: the yardstick the engine's reads are measured against.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavrel::testing::chat_screens {

struct PeerLine {
  std::string text;
  double score = 0;
  double top = 0;   // the mean y of the box's corners
  double left = 0;  // the smallest x of the box's corners
};

// Where the peer, its models and the engine's source models are; empty paths when a
// part is not installed (missing() then says which).
struct NodePeer {
  std::filesystem::path node;
  std::filesystem::path package;  // .deps/ocr-peer
  std::filesystem::path script;   // peer.mjs
  std::filesystem::path models;   // .deps/ocr-models/assets

  static NodePeer installed();
  // What is not installed, or empty when the peer can run.
  std::string missing() const;

  // The lines of every image, top to bottom, keyed by the image path; `ms`, when given, gets
  // the wall milliseconds of each image's read (the peer times them after one warm-up read).
  std::expected<std::map<std::filesystem::path, std::vector<PeerLine>>, std::string> read(
      const std::vector<std::filesystem::path>& images, int threads,
      std::map<std::filesystem::path, double>* ms = nullptr) const;

  // Wall milliseconds of `runs` reads of one image (after one warm-up read).
  std::expected<std::vector<double>, std::string> time_reads(const std::filesystem::path& image, int threads,
                                                             int runs) const;
};

}  // namespace kavrel::testing::chat_screens
