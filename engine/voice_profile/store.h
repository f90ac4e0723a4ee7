#pragma once
// Where a game's voice-profile bundle lives: <profiles root>/games/<game>/<language>,
// with game ids whose folder would lie outside the root refused. The store
// keeps no state beyond the root; it only queries the file system.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavrel::voice_profile {

class VoiceProfileStore {
 public:
  // `root`: the profiles root; none when there is no home folder.
  explicit VoiceProfileStore(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
  // The default profiles root of this user.
  static VoiceProfileStore for_user();

  // The profile folder of (game, language); neither it nor the bundle has to exist.
  std::expected<std::filesystem::path, std::string> resolve_profile_dir(std::string_view game_id,
                                                                        std::string_view language) const;
  // Whether the folder resolves and holds both bundle files. Never fails; refusals are logged.
  bool find_profile_dir(std::string_view game_id, std::string_view language) const;

  const std::optional<std::filesystem::path>& root() const noexcept { return root_; }

 private:
  std::optional<std::filesystem::path> root_;
};

}  // namespace kavrel::voice_profile
