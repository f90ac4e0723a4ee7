/*
 * Decides which addresses and paths may be handed to the desktop, and hands them over by starting
 * xdg-open. Each open call first passes its input through an admit function, which returns either
 * the form to open or an OpenError with the reason. XdgOpener launches the admitted form, while
 * FakeOpener records it in a list. Both share the same checks, so a test with the fake sees the
 * same refusals.
 */
#include "platform/shell/opener/opener.h"

#include <algorithm>
#include <system_error>

#include "core/url/url.h"

namespace kavrel::platform::shell {
namespace {

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as below 0x20.
bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

OpenError refused(std::string why) { return OpenError{OpenErrc::refused, std::move(why)}; }

std::expected<std::filesystem::path, OpenError> admit_path(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text.empty() || has_control(text)) return std::unexpected(refused("not a usable path"));
  if (!path.is_absolute()) return std::unexpected(refused("not an absolute path: " + text));
  // With an error_code, exists does not throw. A failed lookup, for instance in a folder that may
  // not be read, returns false and is refused as missing.
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::unexpected(refused("no such file or folder: " + text));
  // Works on the text alone: "/a/./b/../c" becomes "/a/c", and symbolic links are not resolved.
  return path.lexically_normal();
}

class XdgOpener final : public Opener {
 public:
  // Keeps a reference only, so the spawner must outlive the opener.
  explicit XdgOpener(Spawner& spawner) : spawner_(spawner) {}

  std::expected<void, OpenError> open_url(std::string_view url) override {
    auto admitted = admit_url(url);
    if (!admitted) return std::unexpected(admitted.error());
    return launch(*admitted);
  }

  std::expected<void, OpenError> open_loopback_url(std::string_view url) override {
    auto admitted = admit_loopback_url(url);
    if (!admitted) return std::unexpected(admitted.error());
    return launch(*admitted);
  }

  std::expected<void, OpenError> open_path(const std::filesystem::path& path) override {
    auto admitted = admit_path(path);
    if (!admitted) return std::unexpected(admitted.error());
    return launch(admitted->string());
  }

 private:
  // The target is an element of its own in the argument list, so a path with spaces stays in one
  // piece. Success means that start reported no error; how xdg-open itself fares is not looked at.
  std::expected<void, OpenError> launch(const std::string& target) {
    auto started = spawner_.start({"xdg-open", target});
    if (!started) return std::unexpected(OpenError{OpenErrc::failed, started.error()});
    return {};
  }

  Spawner& spawner_;
};

}  // namespace

// Returns the parser's own form of the address, not the caller's text, so what was checked is what
// gets opened. Control characters and spaces are refused before parsing.
std::expected<std::string, OpenError> admit_url(std::string_view url) {
  if (url.empty() || has_control(url) || url.find(' ') != std::string_view::npos)
    return std::unexpected(refused("not a usable address"));
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(refused(std::string(url::message(parsed.error()))));
  if (parsed->scheme() == "https") {
    auto kind = parsed->host_kind();
    if (kind != url::HostKind::domain && kind != url::HostKind::ipv4 && kind != url::HostKind::ipv6)
      return std::unexpected(refused("https address without a host"));
    if (parsed->has_credentials()) return std::unexpected(refused("https address with credentials"));
    return parsed->href();
  }
  if (parsed->scheme() == "mailto") {
    // A query alone is enough: "mailto:" is refused, but "mailto:?subject=Hi" has a query and
    // passes.
    if (parsed->path().empty() && !parsed->query()) return std::unexpected(refused("empty mailto address"));
    return parsed->href();
  }
  return std::unexpected(refused("only https and mailto addresses are opened, not \"" +
                                 std::string(parsed->scheme()) + ":\""));
}

// Differs from admit_url in accepting plain http and refusing mailto, and in requiring a loopback
// host for both schemes.
std::expected<std::string, OpenError> admit_loopback_url(std::string_view url) {
  if (url.empty() || has_control(url) || url.find(' ') != std::string_view::npos)
    return std::unexpected(refused("not a usable address"));
  auto parsed = url::parse(url);
  if (!parsed) return std::unexpected(refused(std::string(url::message(parsed.error()))));
  if (parsed->scheme() != "http" && parsed->scheme() != "https")
    return std::unexpected(refused("only http and https addresses of this machine are opened here"));
  if (!parsed->is_loopback_host()) return std::unexpected(refused("not an address of this machine"));
  if (parsed->has_credentials()) return std::unexpected(refused("address with credentials"));
  return parsed->href();
}

std::unique_ptr<Opener> make_xdg_opener(Spawner& spawner) { return std::make_unique<XdgOpener>(spawner); }

// Records the admitted form, which may be spelled differently from the argument. Loopback
// addresses go into the same list, in call order, and a refused address leaves no entry.
std::expected<void, OpenError> FakeOpener::open_url(std::string_view url) {
  auto admitted = admit_url(url);
  if (!admitted) return std::unexpected(admitted.error());
  opened_urls.push_back(*admitted);
  return {};
}

std::expected<void, OpenError> FakeOpener::open_loopback_url(std::string_view url) {
  auto admitted = admit_loopback_url(url);
  if (!admitted) return std::unexpected(admitted.error());
  opened_urls.push_back(*admitted);
  return {};
}

// The path must exist on disk here too, so a test needs a real file or folder.
std::expected<void, OpenError> FakeOpener::open_path(const std::filesystem::path& path) {
  auto admitted = admit_path(path);
  if (!admitted) return std::unexpected(admitted.error());
  opened_paths.push_back(*admitted);
  return {};
}

}  // namespace kavrel::platform::shell
