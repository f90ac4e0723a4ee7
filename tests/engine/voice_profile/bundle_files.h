#pragma once
// Writes voice-profile bundle files for tests: an embeddings.bin with any
// header and rows, and a metadata.json from its text; and a sink that keeps
// the events a profile's loading sends.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/host/event_sink.h"

namespace kavrel::voice_profile::testing {

// Each event as "name payload" (the payload written compactly), in the order sent.
class EventLines final : public host::EventSink {
 public:
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m_);
    seen_.push_back(std::string(name) + " " + payload.dump());
  }
  std::vector<std::string> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> seen_;
};

struct EmbeddingsHeader {
  std::string magic = "KNPC";
  std::uint16_t version = 1;
  std::uint16_t dim = 128;
  std::uint32_t count = 0;
  std::uint32_t reserved = 7;
};

// Row r holds r + i / 1000 at position i; `extra` bytes are appended (negative: cut off).
inline void write_embeddings(const std::filesystem::path& path, const EmbeddingsHeader& h, long extra = 0) {
  std::string bytes(h.magic.substr(0, 4));
  auto put = [&bytes](const auto v) {
    char b[sizeof v];
    std::memcpy(b, &v, sizeof v);
    bytes.append(b, sizeof v);
  };
  put(h.version);
  put(h.dim);
  put(h.count);
  put(h.reserved);
  for (std::uint32_t r = 0; r < h.count; ++r) {
    for (std::uint16_t i = 0; i < h.dim; ++i) put(static_cast<float>(r) + static_cast<float>(i) / 1000.0F);
  }
  if (extra > 0) bytes.append(static_cast<std::size_t>(extra), '\0');
  if (extra < 0) bytes.resize(bytes.size() - static_cast<std::size_t>(-extra));
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
}

// metadata.json of `game` with `npcs` (a JSON array's text) over rows of `dim` floats.
inline std::string metadata(std::string_view game, std::string_view npcs, int dim = 128,
                            std::string_view extra = "") {
  return std::string(R"({"game_id":")") + std::string(game) + R"(","version":"1.0","embedding_dim":)" +
         std::to_string(dim) + R"(,"encoder_model":"ecapa_tdnn_192")" + std::string(extra) +
         R"(,"npcs":)" + std::string(npcs) + "}";
}

// A complete, valid bundle in `dir`: one NPC per row.
inline void write_bundle(const std::filesystem::path& dir, std::string_view game, std::uint32_t npc_count,
                         std::uint16_t dim = 192) {
  std::string npcs = "[";
  for (std::uint32_t i = 0; i < npc_count; ++i) {
    if (i) npcs += ",";
    npcs += R"({"id":"npc_)" + std::to_string(i) + R"(","names":["N)" + std::to_string(i) +
            R"("],"mean_embedding_index":)" + std::to_string(i) + "}";
  }
  npcs += "]";
  write_text(dir / "metadata.json", metadata(game, npcs, dim));
  write_embeddings(dir / "embeddings.bin", {.dim = dim, .count = npc_count});
}

}  // namespace kavrel::voice_profile::testing
