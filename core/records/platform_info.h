#pragma once
// The description of this machine attached to collected samples, and the
// operating system's major version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/io.h"

namespace kavrel::platform {

struct PlatformInfo {
  std::string os_name;                    // at most 16 characters
  std::optional<std::string> os_version;  // at most 32 characters; absent when the system gives none
  std::string arch;                       // at most 16 characters
  std::optional<std::string> gpu_info;    // at most 16 characters

  friend bool operator==(const PlatformInfo&, const PlatformInfo&) = default;
};

// This process's description, built on first use: os_name "linux", os_version
// the VERSION_ID of /etc/os-release or else the kernel release, arch the
// processor the build targets ("x86_64"), no GPU text.
const PlatformInfo& info();

// Builds a record, cutting each text to its limit (in characters).
PlatformInfo make_platform_info(std::string_view os_name, std::optional<std::string_view> os_version,
                                std::string_view arch, std::optional<std::string_view> gpu_info);

// The number before the first "." of a version text, trimmed of white space,
// read as an unsigned decimal (a leading "+" allowed): "14.5.1" -> 14,
// "13 .2" -> 13, "x.1" -> nothing.
std::optional<std::uint32_t> major_version_of(std::string_view version);

// major_version_of the os_version of info(); nothing without a version.
std::optional<std::uint32_t> macos_major_version();

}  // namespace kavrel::platform

KAVREL_JSON_DECLARE(kavrel::platform::PlatformInfo);
