#pragma once
// The command table: every command a page may invoke, fixed at build time.
// A row gives the command's name, its kind, the subsystem that serves it and,
// once that subsystem is built, its body. A row without a body answers
// "{command}: the {service} service is not available in this build".

#include <cstddef>
#include <span>
#include <string_view>

#include "client/commands/dispatch/command_call.h"

namespace kavrel::commands {

enum class Kind { Async, Sync };

// The subsystems that serve commands.
enum class Service {
  AppConfiguration,
  StartupShell,
  DispatchGlue,
  TranslationEngine,
  OverlayTray,
  ScreenOcr,
  VoiceOut,
  GameDetection,
  Account,
  AppAudio,
  SettingsTools,
  Samples,
  Telemetry,
  Updater,
};

// The service's name in rejections, in lower case words.
std::string_view service_name(Service service);

struct CommandRow {
  std::string_view name;
  Kind kind;
  Service service;
  AsyncBody async_body = nullptr;  // only for Kind::Async
  SyncBody sync_body = nullptr;    // only for Kind::Sync
};

inline constexpr std::size_t kShortestName = 8;
inline constexpr std::size_t kLongestName = 39;

// All rows, ordered by name length, then by name.
std::span<const CommandRow> command_table();

// The row named exactly `name` (byte for byte), or null. Allocates nothing.
const CommandRow* find_command(std::string_view name);

}  // namespace kavrel::commands
