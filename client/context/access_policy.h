#pragma once
// Which pages may call which commands of the shell's modules and plugins.
//
// The policy is fixed by the build: a catalogue of every module and plugin
// with one "allow-"/"deny-" permission per command and a "default" set, two
// capabilities granting permissions to windows by label, and the
// command-access table derived from them, keyed "plugin:<module>|<command>".
// The application's own commands (names without "plugin:") are not screened:
// they go to the command handler from any window.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kavrel::context {

struct Permission {
  std::string identifier;  // "allow-set-title"
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
};

struct PermissionSet {
  std::string identifier;  // always "default"
  std::string description;
  std::vector<std::string> permissions;  // bare identifiers, or "core:path:default" in the core set
};

struct PluginManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // by identifier
};

// Plugin key ("core:window", "dialog") -> its manifest; 17 keys.
using PermissionCatalogue = std::map<std::string, PluginManifest>;

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> windows;  // label patterns
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;  // "core:window:default", "dialog:default"
};

// A glob over a whole window or webview label: "*" any run, "?" one byte,
// everything else literal and case-sensitive.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

struct ExecutionContext {
  bool local = true;
  std::string remote_pattern;  // for remote entries only
};

struct AccessEntry {
  ExecutionContext context;
  std::shared_ptr<const std::vector<LabelPattern>> windows;
  std::shared_ptr<const std::vector<LabelPattern>> webviews;
  std::optional<std::size_t> scope_id;
};

// Where a calling page came from: the application's own front end, or a
// remote URL.
struct Origin {
  bool local = true;
  std::string url;
};

// The outcome of screening one page call.
struct ApplicationCall {};
struct PluginCall {
  std::string plugin;
  std::string command;
  std::vector<const AccessEntry*> entries;
};
struct RejectedCall {
  std::string message;
};
using ScreenResult = std::variant<ApplicationCall, PluginCall, RejectedCall>;

class AccessPolicy {
 public:
  // Derives the table from the catalogue and the capabilities.
  static AccessPolicy build(PermissionCatalogue catalogue, std::vector<Capability> capabilities);

  const PermissionCatalogue& catalogue() const { return catalogue_; }
  const std::vector<Capability>& capabilities() const { return capabilities_; }
  const std::map<std::string, std::vector<AccessEntry>>& allowed() const { return allowed_; }
  const std::map<std::string, std::vector<AccessEntry>>& denied() const { return denied_; }
  bool screens_application_commands() const { return false; }

  // The entries that admit a call of `key` from the given window, webview and
  // origin; empty when none does.
  std::vector<const AccessEntry*> resolve(std::string_view key, std::string_view window, std::string_view webview,
                                          const Origin& origin) const;

  // Screens one call by the name the page sent. Plugin calls without an
  // admitting entry are refused with "Command <name> not allowed by ACL";
  // application commands pass without a lookup.
  ScreenResult screen(std::string_view command, std::string_view window, std::string_view webview,
                      const Origin& origin) const;

 private:
  PermissionCatalogue catalogue_;
  std::vector<Capability> capabilities_;
  std::map<std::string, std::vector<AccessEntry>> allowed_;
  std::map<std::string, std::vector<AccessEntry>> denied_;
};

// The catalogue of the shell's modules and of the plugins this application
// registers.
PermissionCatalogue permission_catalogue();

// "front-end" and "system-control".
std::vector<Capability> application_capabilities();

// The policy of this build.
AccessPolicy application_access_policy();

// The table key of a command: "plugin:" + module + "|" + command, the module
// being the plugin key without a leading "core:".
std::string command_key(std::string_view plugin_key, std::string_view command);

}  // namespace kavrel::context
