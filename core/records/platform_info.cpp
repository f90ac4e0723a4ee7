/*
 * Describes the machine as a record of short texts and reads major version numbers out of version
 * texts. info() builds the record once per process: it takes the first version found in two
 * os-release files, or else the kernel release, and sends it through make_platform_info, which
 * cuts each text to its limit. macos_major_version parses the version in that stored record, so it
 * sees the cut text. The JSON description leaves out optional members that hold nothing.
 */
#include "core/records/platform_info.h"

#include <sys/utsname.h>

#include <charconv>
#include <fstream>

#include "core/json/record.h"

namespace kavrel::platform {
namespace {

constexpr std::size_t kTextLimit = 16;
constexpr std::size_t kVersionLimit = 32;

// The first `limit` characters of UTF-8 text (a character starts at every
// byte that is not a continuation byte).
std::string cut(std::string_view text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested only where a character starts, so no character is split. "héllo" cut to 2 stops at
    // the first "l", byte 3, and keeps "hé"; a text of exactly `limit` characters is kept whole.
    if (chars == limit) return std::string(text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

// VERSION_ID of an os-release file, without its quotes.
std::optional<std::string> os_release_version(const char* path) {
  std::ifstream in(path);
  std::string line;
  // A file that could not be opened fails the first getline, so it ends as "no version" like a
  // file without the key.
  while (std::getline(in, line)) {
    std::string_view l = trim(line);
    if (!l.starts_with("VERSION_ID=")) continue;
    // 11 is the length of "VERSION_ID=".
    std::string_view value = trim(l.substr(11));
    // The size test keeps a lone quote from counting as both ends of a pair. Only matching quotes
    // are removed.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // An empty value ends this file's search, and system_version goes on to its next source.
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> system_version() {
  if (auto v = os_release_version("/etc/os-release")) return v;
  if (auto v = os_release_version("/usr/lib/os-release")) return v;
  struct utsname names {};
  if (uname(&names) == 0 && names.release[0] != '\0') return std::string(names.release);
  return std::nullopt;
}

constexpr std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace

PlatformInfo make_platform_info(std::string_view os_name, std::optional<std::string_view> os_version,
                                std::string_view arch, std::optional<std::string_view> gpu_info) {
  PlatformInfo out;
  out.os_name = cut(os_name, kTextLimit);
  if (os_version) out.os_version = cut(*os_version, kVersionLimit);
  out.arch = cut(arch, kTextLimit);
  if (gpu_info) out.gpu_info = cut(*gpu_info, kTextLimit);
  return out;
}

const PlatformInfo& info() {
  // A function-local static is initialised once even when several threads call first, and later
  // calls return the same object.
  static const PlatformInfo record = [] {
    const std::optional<std::string> version = system_version();
    // The view borrows from `version`, which lives until make_platform_info has copied the text.
    return make_platform_info("linux", version ? std::optional<std::string_view>(*version) : std::nullopt,
                              build_arch(), std::nullopt);
  }();
  return record;
}

std::optional<std::uint32_t> major_version_of(std::string_view version) {
  // Without a dot, find gives npos and the whole text is taken: "14" reads as 14.
  std::string_view major = trim(version.substr(0, version.find('.')));
  // from_chars does not accept a leading "+", so it is removed first.
  if (major.starts_with('+')) major.remove_prefix(1);
  if (major.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  // All characters must be used up, so "13b" gives nothing, and so does a number too large for 32
  // bits.
  if (ec != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> macos_major_version() {
  const auto& version = info().os_version;
  if (!version) return std::nullopt;
  return major_version_of(*version);
}

}  // namespace kavrel::platform

template <>
struct kavrel::json::Describe<kavrel::platform::PlatformInfo> {
  using T = kavrel::platform::PlatformInfo;
  static constexpr std::string_view name = "PlatformInfo";
  // The record is filled by this machine only: any other key is refused.
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{
      field("os_name", &T::os_name),
      field("os_version", &T::os_version).omit_if_none(),
      field("arch", &T::arch),
      field("gpu_info", &T::gpu_info).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(kavrel::platform::PlatformInfo);
