#pragma once
// What the host tells the engine about the game being played and the context
// it wants: the host game record and the host context (translation domain and
// recognition profile), with the checks of their values.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/contract/session_records.h"

namespace kavrel::session {

struct HostGame {
  std::optional<std::string> id;
  std::optional<std::string> display_name;
  std::optional<std::string> exe;
  std::optional<std::uint32_t> pid;
  bool manual = false;
  friend bool operator==(const HostGame&, const HostGame&) = default;
};

// The game the host names in "session.set_game", as the session keeps it.
struct GameContext {
  std::string id;
  // Absent when missing, empty or only white space.
  std::optional<std::string> exe;
  std::optional<std::string> display_name;
  std::optional<std::uint32_t> pid;
  bool gaming = false;
  bool manual = false;
};

// No game without an "id"; otherwise the context of the arguments.
std::optional<GameContext> game_context(const ops::records::SetGameArgs& args);

struct HostContext {
  // "category:context".
  std::optional<std::string> domain;
  // "meeting" or "gaming".
  std::optional<std::string> asr_profile;
};

struct DomainParts {
  std::string category;
  std::string context;
};

// Trims, splits at the first ':' (context "general" without one), trims each
// part; each must be 1 to 64 bytes of letters or digits of any script, '_',
// '-' or '.'. The error names the trimmed text.
std::expected<DomainParts, std::string> parse_domain(std::string_view domain);


// The context's profile when set, else "gaming" with a game named and "meeting" without.
std::string asr_profile_for(const HostContext& context, bool game_named);

}  // namespace kavrel::session
