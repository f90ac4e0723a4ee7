#include "engine/audio/vmic/driver_package.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/fs/read_file.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::audio::vmic {
namespace {

namespace fs = std::filesystem;

// An INF file is a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxInfBytes = std::size_t{1} << 20;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return lower_ascii(a) == lower_ascii(b); }

std::string_view trim(std::string_view s) { return text::trim_white_space(s); }

std::string unquote(std::string_view s) {
  s = trim(s);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return std::string(s);
}

std::optional<std::string> resolve(std::string_view value, const std::map<std::string, std::string>& strings) {
  value = trim(value);
  if (value.size() >= 2 && value.front() == '%' && value.back() == '%') {
    auto it = strings.find(lower_ascii(value.substr(1, value.size() - 2)));
    if (it == strings.end()) return std::nullopt;
    return it->second;
  }
  return unquote(value);
}

// None, or Some("value") with backslashes and double quotes escaped.
std::string shown(const std::optional<std::string>& v) {
  if (!v) return "None";
  std::string out = "Some(\"";
  for (const char c : *v) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out += "\")";
  return out;
}

void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  const auto unit = [&](std::size_t i) -> char16_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char16_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
        i += 2;
        continue;
      }
    }
    text::append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
  }
  if (i < bytes.size()) text::append_utf8(out, 0xFFFD);  // a lone trailing byte
}

// The entry of `folder` whose name equals `name` in any ASCII letter case (the
// smallest such name when several do), or none.
std::optional<fs::path> find_file(const fs::path& folder, std::string_view name) {
  std::optional<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (!iequals_ascii(p.filename().string(), name)) continue;
    if (!found || p.filename() < found->filename()) found = p;
  }
  return found;
}

}  // namespace

std::string_view verdict_name(DriverVerdict::Kind kind) noexcept {
  using K = DriverVerdict::Kind;
  switch (kind) {
    case K::NoPackage: return "no_package";
    case K::ForeignPackage: return "foreign_package";
    case K::NotMicrosoftSigned: return "not_microsoft_signed";
    case K::TestSigningOff: return "test_signing_off";
    case K::Unsigned: return "unsigned";
    case K::InvalidSignature: return "invalid_signature";
    case K::Installable: return "installable";
  }
  return "no_package";
}

std::string decode_inf(std::string_view bytes) {
  std::string out;
  if (bytes.starts_with("\xFF\xFE")) {
    decode_utf16(bytes.substr(2), false, out);
  } else if (bytes.starts_with("\xFE\xFF")) {
    decode_utf16(bytes.substr(2), true, out);
  } else {
    out = text::lossy_utf8(bytes);
  }
  return out;
}

InfInfo parse_inf(std::string_view text) {
  InfInfo info;
  std::map<std::string, std::string> strings;
  std::optional<std::string> provider_raw, description_raw;
  std::string section;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line.substr(0, line.find(';')));
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      section = lower_ascii(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string_view value = trim(line.substr(eq + 1));
    if (section == "version") {
      const std::string k = lower_ascii(key);
      if (k == "provider") provider_raw = std::string(value);
      if (k == "driverver") info.driver_version = std::string(value);
    } else if (section == "strings") {
      strings.insert_or_assign(lower_ascii(key), unquote(value));
    } else if (!info.hardware_id && key.starts_with('%')) {
      const std::size_t comma = value.find(',');
      if (comma == std::string_view::npos) continue;
      const std::string_view id = trim(value.substr(comma + 1));
      std::string upper(id.substr(0, 5));
      for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      if (upper != "ROOT\\") continue;
      info.hardware_id = std::string(id);
      description_raw = std::string(key);
    }
  }
  if (provider_raw) info.provider = resolve(*provider_raw, strings);
  if (description_raw) info.device_description = resolve(*description_raw, strings);
  return info;
}

std::vector<fs::path> driver_dirs(const std::optional<std::string>& env_dir, const std::optional<fs::path>& exe_dir,
                                  const std::optional<fs::path>& extra) {
  std::vector<fs::path> out;
  if (env_dir) out.emplace_back(*env_dir);
  if (exe_dir) out.push_back(*exe_dir / "drivers" / "KavrelMic");
  if (extra) out.push_back(*extra);
  return out;
}

std::vector<fs::path> driver_dirs(const std::optional<fs::path>& exe_dir, const std::optional<fs::path>& extra) {
  const char* env = std::getenv(kDriverDirEnv);
  return driver_dirs(env ? std::optional<std::string>(env) : std::nullopt, exe_dir, extra);
}

FolderLookup driver_files(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return FolderMissing{};
  DriverPackage pkg;
  pkg.folder = folder;
  const std::pair<std::string_view, fs::path*> wanted[] = {{kInfName, &pkg.inf}, {kSysName, &pkg.sys}, {kCatName, &pkg.cat}};
  for (const auto& [name, slot] : wanted) {
    auto found = find_file(folder, name);
    if (!found) return FileMissing{std::string(name)};
    *slot = *found;
  }
  auto bytes = kavrel::fs::read_file(pkg.inf, kMaxInfBytes);
  if (!bytes) return InfUnreadable{folder, bytes.error().message()};
  pkg.info = parse_inf(decode_inf(*bytes));
  return pkg;
}

DriverVerdict check_inf(bool strict, const DriverPackage* package, const SigningState& machine) {
  using K = DriverVerdict::Kind;
  if (!package) return {};
  const InfInfo& info = package->info;
  if (!info.hardware_id || !iequals_ascii(*info.hardware_id, kExpectedHardwareId))
    return {K::ForeignPackage,
            fmt::format("INF hardware id {} is not {}", shown(info.hardware_id), kExpectedHardwareId)};
  if (!info.provider || !iequals_ascii(*info.provider, kExpectedProvider))
    return {K::ForeignPackage, fmt::format("INF provider {} is not {}", shown(info.provider), kExpectedProvider)};
  return std::visit(
      [&](const auto& sig) -> DriverVerdict {
        using S = std::decay_t<decltype(sig)>;
        if constexpr (std::is_same_v<S, SignedByAttestation>) {
          return {K::Installable, std::nullopt, SecureBoot::Unknown, false};
        } else if constexpr (std::is_same_v<S, SignedByOther>) {
          if (strict) return {K::NotMicrosoftSigned, sig.signer};
          if (machine.test_signing) return {K::Installable, std::nullopt, SecureBoot::Unknown, true};
          return {K::TestSigningOff, std::nullopt, machine.secure_boot};
        } else if constexpr (std::is_same_v<S, Unsigned>) {
          return strict ? DriverVerdict{K::NotMicrosoftSigned} : DriverVerdict{K::Unsigned};
        } else if constexpr (std::is_same_v<S, InvalidSignature>) {
          return {K::InvalidSignature, sig.detail};
        } else {
          return {K::Unsigned};
        }
      },
      package->signature);
}

FoundPackage find_package(bool strict, const std::vector<fs::path>& folders) {
  // No catalogue verification and no machine signing state on this platform.
  const SigningState machine{};
  for (const auto& folder : folders) {
    auto lookup = driver_files(folder);
    auto* pkg = std::get_if<DriverPackage>(&lookup);
    if (!pkg) continue;
    pkg->signature = Unsigned{};
    FoundPackage out{std::move(*pkg), {}};
    out.verdict = check_inf(strict, &*out.package, machine);
    return out;
  }
  return {std::nullopt, check_inf(strict, nullptr, machine)};
}

}  // namespace kavrel::audio::vmic
