#pragma once
// Opening addresses and files with the user's default applications.
//
// Only two kinds of address are opened: https (with a host) and mailto. Every
// other scheme (http, file, javascript, data, custom handlers, ...) is
// refused, so a page or a message cannot make the desktop run a local file or
// a script through the opener. Files and folders are opened as absolute paths
// of existing entries, never as file:// addresses.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/spawn/spawner.h"

namespace kavrel::platform::shell {

enum class OpenErrc {
  refused,  // not an address or path the opener admits
  failed,   // the opener program could not be started
};

struct OpenError {
  OpenErrc code;
  std::string message;
};

class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::expected<void, OpenError> open_url(std::string_view url) = 0;
  // An http or https address on this machine's loopback host (a local
  // stand-in's page): what the caller itself checked and decided to open.
  // Pages never reach it.
  virtual std::expected<void, OpenError> open_loopback_url(std::string_view url) = 0;
  virtual std::expected<void, OpenError> open_path(const std::filesystem::path& path) = 0;
};

// The normalised address when `url` is an https address with a host or a
// mailto address; a refused error otherwise.
std::expected<std::string, OpenError> admit_url(std::string_view url);
// The normalised address when `url` is an http or https address whose host is
// loopback (127.0.0.0/8, ::1, localhost), without a user name or password.
std::expected<std::string, OpenError> admit_loopback_url(std::string_view url);

// xdg-open through `spawner` (not owned; must outlive the opener).
std::unique_ptr<Opener> make_xdg_opener(Spawner& spawner);

// The test double: admits like the real opener and records what it opened.
class FakeOpener final : public Opener {
 public:
  std::vector<std::string> opened_urls;
  std::vector<std::filesystem::path> opened_paths;

  std::expected<void, OpenError> open_url(std::string_view url) override;
  std::expected<void, OpenError> open_loopback_url(std::string_view url) override;
  std::expected<void, OpenError> open_path(const std::filesystem::path& path) override;
};

}  // namespace kavrel::platform::shell
