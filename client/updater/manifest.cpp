#include "client/updater/manifest.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "core/json/record.h"
#include "core/log/log.h"

using kavrel::client::updater::UpdateManifest;

template <>
struct kavrel::json::Describe<UpdateManifest> {
  using T = UpdateManifest;
  static constexpr std::string_view name = "UpdateManifest";
  static constexpr auto fields = std::tuple{
      field("version", &T::version),
      field("release_seq", &T::release_seq).defaulted(std::uint64_t{0}),
      field("pub_date", &T::pub_date),
      field("notes", &T::notes),
      field("min_supported_version", &T::min_supported_version),
      field("force_update", &T::force_update).defaulted(false),
      field("slim", &T::slim).defaulted(false),
      field("platforms", &T::platforms)};
};
KAVREL_JSON_DEFINE(UpdateManifest);

namespace kavrel::client::updater {

std::string_view platform_target() { return "linux"; }

std::string_view platform_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string platform_key() { return std::string(platform_target()) + "-" + std::string(platform_arch()); }

namespace {

// The standard unsigned parse: one leading "+" allowed, digits only, within 64 bits.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const auto at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const auto na = parse_u64(a);
  const auto nb = parse_u64(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  const auto ia = split(a, '.');
  const auto ib = split(b, '.');
  for (std::size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (const auto c = compare_identifier(ia[i], ib[i]); c != 0) return c;
  }
  return ia.size() <=> ib.size();
}

}  // namespace

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  if (!a.pre && !b.pre) return std::strong_ordering::equal;
  if (!a.pre) return std::strong_ordering::greater;
  if (!b.pre) return std::strong_ordering::less;
  return compare_pre(*a.pre, *b.pre);
}

std::optional<Version> parse_version(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return std::nullopt;
  const auto major = parse_u64(parts[0]);
  const auto minor = parse_u64(parts[1]);
  const auto patch = parse_u64(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string RejectReason::text() const {
  struct {
    std::string operator()(const StaleSequence& r) const {
      return fmt::format("manifest release_seq {} is zero or older than last_seen {}", r.manifest, r.last_seen);
    }
    std::string operator()(const MalformedVersion& r) const {
      return fmt::format("manifest version {} is not valid semver", r.text);
    }
    std::string operator()(const NoPlatformPayload& r) const { return fmt::format("no payload for platform {}", r.key); }
    std::string operator()(const SlimBeforeMigration&) const {
      return "slim manifest received while the installer bundle is still the serving model copy";
    }
  } visit;
  return std::visit(visit, value);
}

std::string RejectReason::debug() const {
  struct {
    std::string operator()(const StaleSequence& r) const {
      return fmt::format("StaleSequence {{ manifest: {}, last_seen: {} }}", r.manifest, r.last_seen);
    }
    std::string operator()(const MalformedVersion& r) const { return fmt::format("MalformedVersion({:?})", r.text); }
    std::string operator()(const NoPlatformPayload& r) const { return fmt::format("NoPlatformPayload({:?})", r.key); }
    std::string operator()(const SlimBeforeMigration&) const { return "SlimBeforeMigration"; }
  } visit;
  return std::visit(visit, value);
}

std::string_view RejectReason::error_code() const {
  static constexpr std::string_view codes[] = {"stale_sequence", "manifest_invalid", "no_platform_payload",
                                               "slim_before_migration"};
  return codes[value.index()];
}

std::expected<Decision, RejectReason> UpdateManifest::decide(std::string_view current_version,
                                                             const InstallRecord& record,
                                                             std::string_view key,
                                                             bool bundle_still_serving) const {
  const auto offered = parse_version(version);
  if (!offered) return std::unexpected(RejectReason{MalformedVersion{version}});
  const auto running = parse_version(current_version);
  if (!running) {
    log::warn("[UPDATER] could not parse current version current_version={}", current_version);
    return std::unexpected(RejectReason{MalformedVersion{std::string(current_version)}});
  }
  const bool newer = *offered > *running;
  if (newer && (release_seq == 0 || release_seq < record.last_seen_seq)) {
    return std::unexpected(RejectReason{StaleSequence{release_seq, record.last_seen_seq}});
  }
  if (!platforms.contains(std::string(key))) {
    return std::unexpected(RejectReason{NoPlatformPayload{std::string(key)}});
  }
  if (bundle_still_serving && slim) return std::unexpected(RejectReason{SlimBeforeMigration{}});
  if (min_supported_version) {
    if (const auto minimum = parse_version(*min_supported_version); minimum && *running < *minimum) {
      return Decision{Decision::Kind::BelowMinimum, false};
    }
  }
  if (newer) return Decision{Decision::Kind::Update, force_update};
  return Decision{Decision::Kind::NoUpdate, false};
}

std::expected<UpdateManifest, std::string> parse_manifest(std::string_view text) {
  auto manifest = json::from_text<UpdateManifest>(text);
  if (!manifest) return std::unexpected(manifest.error().text());
  return std::move(*manifest);
}

}  // namespace kavrel::client::updater
