#pragma once
// What one download is asked to fetch, and what a finished one hands back.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/download/timestamp.h"

namespace kavrel::download {

// A permanent content-delivery address, or a signed one that expires.
enum class UrlType : std::uint8_t { Cdn, Presigned };

struct DownloadTask {
  std::string resource_key;  // the resource id, "category/name"
  std::string download_url;
  std::string expected_checksum;  // SHA-256, hexadecimal
  std::filesystem::path dest_dir;
  std::optional<std::string> filename;
  std::uint64_t expected_size = 0;
  std::optional<UtcTime> url_expires_at;
  UrlType url_type = UrlType::Cdn;
  // Waiting for a transfer slot, a lower number goes first (0: a required resource).
  std::uint8_t priority = 10;
};

struct DownloadResult {
  std::string resource_key;
  std::optional<std::filesystem::path> path;  // the finished partial file
  std::optional<std::string> note;            // left absent by the downloader
  std::uint64_t bytes_downloaded = 0;          // earlier attempts included
  std::uint64_t duration_ms = 0;               // of the attempt that finished
  std::uint32_t retry_count = 0;
  bool resumed = false;
  bool flag = false;  // left false by the downloader
  // The SHA-256 (lowercase hex) of the finished file as the downloader checked
  // it, so that its owner need not read the file again while nothing else
  // has written it.
  std::optional<std::string> sha256;
};

}  // namespace kavrel::download
