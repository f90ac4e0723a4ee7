// The access policy of the pages: the catalogue, the derived command table
// (checked key by key against the grants it must hold) and the screening of
// calls by window label and origin.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "client/context/access_policy.h"

using namespace kavrel::context;

namespace {

// The order counts: the derived windows are compared with these lists as vectors, element by
// element.
const std::vector<std::string> kFour = {"main", "ocr-region", "ocr-result", "overlay"};
const std::vector<std::string> kTwo = {"main", "overlay"};
const Origin kLocal{true, ""};

struct Row {
  std::string module;
  std::vector<std::string> commands;
  std::vector<std::string> windows;
  // How many access entries the policy must hold under each key of the row, as several grants can
  // allow the same command.
  std::size_t entries = 1;
};

// The table every build must hold: module, commands, windows, entries per key.
std::vector<Row> expected_rows() {
  // The window module takes three rows because its commands differ in their number of entries: 25
  // commands with two, is_maximized with three and the other 12 with one.
  return {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "shell_version"}, kFour},
      {"deep-link", {"get_current"}, kFour},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, kFour},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, kFour},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}, kFour},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, kFour},
      {"resources", {"close"}, kFour},
      {"shell", {"open"}, kFour},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}, kFour},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}, kFour},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
                  "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
                  "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "theme", "title"}, kFour, 2},
      {"window", {"is_maximized"}, kFour, 3},
      {"window", {"close", "hide", "maximize", "minimize", "set_always_on_top", "set_focus", "set_ignore_cursor_events",
                  "set_position", "set_size", "show", "start_dragging", "unmaximize"}, kFour},
      {"dialog", {"message", "open", "save"}, kTwo},
      {"process", {"exit", "restart"}, kTwo},
      {"updater", {"check", "download", "download_and_install", "install"}, kTwo},
  };
}

// Passes one label for both label arguments of screen. Only a PluginCall counts as admitted, so an
// application command gives false here even when it passes.
bool admitted(const AccessPolicy& policy, const std::string& command, const std::string& window,
              const Origin& origin = kLocal) {
  return std::holds_alternative<PluginCall>(policy.screen(command, window, window, origin));
}

}  // namespace

TEST(PermissionCatalogue, HoldsEveryPluginWithPairedPermissionsAndOneDefaultSet) {
  const PermissionCatalogue catalogue = permission_catalogue();
  // The counts here and below are fixed on purpose: adding or removing a plugin or permission must
  // be matched by a change to these numbers.
  ASSERT_EQ(catalogue.size(), 17u);
  std::size_t permissions = 0;
  for (const auto& [key, manifest] : catalogue) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    permissions += manifest.permissions.size();
    for (const auto& [id, p] : manifest.permissions) {
      EXPECT_EQ(p.identifier, id);
      // Every permission allows or denies exactly one command.
      EXPECT_EQ(p.commands_allowed.size() + p.commands_denied.size(), 1u);
      // The prefix of the identifier picks the list to read. at(0) throws on an empty list, so an
      // "allow-" permission that only denies a command fails the test.
      const std::string& command = id.starts_with("allow-") ? p.commands_allowed.at(0) : p.commands_denied.at(0);
      // The ask and confirm permissions of dialog have no command of their own name; they stand
      // for "message", so the naming rule below cannot hold for them.
      const bool ask_or_confirm = key == "dialog" && (id.ends_with("-ask") || id.ends_with("-confirm"));
      std::string dashed = command;
      for (char& c : dashed) c = c == '_' ? '-' : c;
      // Identifiers use dashes where commands use underscores: set_focus must end its identifier
      // as "-set-focus". The leading dash matters, since without it "maximize" would also fit an
      // identifier ending in "unmaximize".
      if (!ask_or_confirm) EXPECT_TRUE(id.ends_with("-" + dashed)) << id;
      else EXPECT_EQ(command, "message");
    }
    for (const std::string& member : manifest.default_set->permissions) {
      // The members of the core set name sets of other catalogue entries. Cutting at the last
      // colon leaves the key, so a member of the form a:b:default must find the entry a:b. Other
      // plugins list permissions of their own.
      if (key == "core") EXPECT_TRUE(catalogue.contains(member.substr(0, member.rfind(':')))) << member;
      else EXPECT_TRUE(manifest.permissions.contains(member)) << member;
    }
  }
  // The total catches a permission that was added or dropped but is well formed, which the checks
  // in the loop would accept.
  EXPECT_EQ(permissions, 396u);
  EXPECT_TRUE(catalogue.at("global-shortcut").default_set->permissions.empty());
  // Compared as a vector, so the order of the members counts too.
  EXPECT_EQ(catalogue.at("dialog").default_set->permissions,
            (std::vector<std::string>{"allow-message", "allow-save", "allow-open"}));
}

TEST(AccessPolicy, DerivedTableIsExactlyTheGrantedCommands) {
  const AccessPolicy policy = application_access_policy();
  std::map<std::string, std::pair<std::vector<std::string>, std::size_t>> expected;
  for (const Row& row : expected_rows()) {
    for (const std::string& command : row.commands) {
      // Builds keys in the form that screen receives, such as "plugin:window|theme". A command
      // listed twice for one module would overwrite its first row and be caught by the size check
      // below.
      expected["plugin:" + row.module + "|" + command] = {row.windows, row.entries};
    }
  }
  ASSERT_EQ(expected.size(), 111u);

  std::size_t entries = 0;
  std::set<std::string> keys;
  for (const auto& [key, list] : policy.allowed()) {
    keys.insert(key);
    entries += list.size();
    const auto it = expected.find(key);
    // Fatal, because the lines after it dereference the iterator.
    ASSERT_NE(it, expected.end()) << "granted but not expected: " << key;
    EXPECT_EQ(list.size(), it->second.second) << key;
    for (const AccessEntry& entry : list) {
      EXPECT_TRUE(entry.context.local);
      // An empty webview list together with a filled window list means that these grants are given
      // by window label alone.
      EXPECT_TRUE(entry.webviews->empty());
      EXPECT_FALSE(entry.scope_id.has_value());
      std::vector<std::string> windows;
      for (const LabelPattern& p : *entry.windows) windows.push_back(p.text());
      EXPECT_EQ(windows, it->second.first) << key;
    }
  }
  // Each granted key was found among the expected ones above, so equal sizes prove that no
  // expected key is missing either.
  EXPECT_EQ(keys.size(), expected.size());
  // 85 keys with one entry, 25 with two and one with three: 85 + 50 + 3 = 138.
  EXPECT_EQ(entries, 138u);
  // With no denials, a plugin command is refused because no grant fits it, not because a rule
  // forbids it.
  EXPECT_TRUE(policy.denied().empty());
  EXPECT_FALSE(policy.screens_application_commands());
}

TEST(AccessPolicy, ScreensPluginCallsByWindowLabel) {
  const AccessPolicy policy = application_access_policy();
  struct Case {
    std::string command;
    std::string window;
    bool admitted;
  };
  // The refusals cover separate causes: a command granted only to other windows, a window with no
  // grants, a command of a known plugin that is not granted, an unknown plugin, and a label or
  // command that is malformed or merely similar.
  const Case cases[] = {
      {"plugin:dialog|open", "ocr-region", false},
      {"plugin:dialog|open", "overlay", true},
      {"plugin:updater|check", "ocr-result", false},
      {"plugin:process|restart", "ocr-result", false},
      {"plugin:updater|check", "main", true},
      {"plugin:process|restart", "main", true},
      {"plugin:event|listen", "area-selector", false},
      {"plugin:window|show", "exclusive-fullscreen", false},
      {"plugin:window|set_fullscreen", "main", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|toggle_maximize", "main", false},
      {"plugin:window|unminimize", "main", false},
      {"plugin:window|set_size", "main", true},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:window|unmaximize", "main", true},
      {"plugin:store|get", "main", false},
      {"plugin:global-shortcut|register", "main", false},
      {"plugin:shell|execute", "main", false},
      {"plugin:deep-link|register", "main", false},
      {"plugin:shell|open", "ocr-region", true},
      {"plugin:deep-link|get_current", "ocr-result", true},
      {"plugin:notes|write", "main", false},      // no such plugin: refused as not allowed
      {"plugin:window|show", "Main", false},      // letter case counts
      {"plugin:window|show", "main2", false},     // a label that only begins with a granted one
      {"plugin:window|show", "mai", false},
      {"plugin:window", "main", false},           // no command part
      {"plugin:window|show|extra", "main", true}, // the command ends at a second "|"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " from " + c.window);
    const ScreenResult result = policy.screen(c.command, c.window, c.window, kLocal);
    if (c.admitted) {
      ASSERT_TRUE(std::holds_alternative<PluginCall>(result));
    } else {
      // Fatal, since std::get on another alternative would throw and end the loop before the
      // remaining cases run.
      ASSERT_TRUE(std::holds_alternative<RejectedCall>(result));
      // The refusal repeats the command as it was sent and reads the same for each cause, without
      // naming the window.
      EXPECT_EQ(std::get<RejectedCall>(result).message, "Command " + c.command + " not allowed by ACL");
    }
  }
  // The accepted call carries the command split at the "|" and the matching entries, three for
  // is_maximized as in its row of the expected table.
  const auto call = std::get<PluginCall>(policy.screen("plugin:window|is_maximized", "overlay", "overlay", kLocal));
  EXPECT_EQ(call.plugin, "window");
  EXPECT_EQ(call.command, "is_maximized");
  EXPECT_EQ(call.entries.size(), 3u);
  // resolve gives the matching entries without the variant; theme is in the row with two.
  EXPECT_EQ(policy.resolve("plugin:window|theme", "main", "main", kLocal).size(), 2u);
}

TEST(AccessPolicy, RemotePagesReachNoPluginAndApplicationCommandsPassEverywhere) {
  const AccessPolicy policy = application_access_policy();
  const Origin remote{false, "https://example.org/page"};
  // These labels are granted both commands when the origin is local, so only the remote origin can
  // cause the refusal.
  for (const std::string& window : kFour) {
    EXPECT_FALSE(admitted(policy, "plugin:event|listen", window, remote)) << window;
    EXPECT_FALSE(admitted(policy, "plugin:shell|open", window, remote)) << window;
  }
  // The last three labels appear in no grant, which shows that application commands pass without
  // one, from local and remote origins alike.
  for (const std::string window : {"main", "area-selector", "exclusive-fullscreen", "anything"}) {
    EXPECT_TRUE(std::holds_alternative<ApplicationCall>(
        policy.screen("get_platform_capabilities", window, window, kLocal)));
    EXPECT_TRUE(std::holds_alternative<ApplicationCall>(policy.screen("show_overlay", window, window, remote)));
  }
}

TEST(LabelPattern, MatchesTheWholeLabel) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star also matches an empty run, so "ocr-*" takes "ocr-", while a question mark needs exactly
  // one character, so "m?in" refuses "min". For "a*b*c" the stars take "xx" and "yy" in "axxbyyc";
  // "axxbyy" fails because nothing is left to match the final c.
  const Case cases[] = {
      {"main", "main", true},     {"main", "main-2", false}, {"main", "MAIN", false},
      {"ocr-*", "ocr-result", true}, {"ocr-*", "ocr-", true}, {"ocr-*", "xocr-a", false},
      {"*", "", true},            {"m?in", "main", true},    {"m?in", "min", false},
      {"*-result", "ocr-result", true}, {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LabelPattern(c.pattern).matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
}
