/*
 * Derives a command-access table from a built-in permission catalogue and two capabilities, then
 * screens page calls against it. AccessPolicy::build walks the references of each capability, and
 * grant expands them, sets included, into entries filed under command keys. At call time screen
 * takes the sent name apart, rebuilds the key and asks resolve, which checks denials first and
 * then matches origin and labels. The keys written by grant and rebuilt by screen must have the
 * same shape, or a granted command is refused. Results carry pointers into the policy's own table,
 * so they are usable only while that policy is alive.
 */
#include "client/context/access_policy.h"

#include <initializer_list>
#include <utility>

namespace kavrel::context {

namespace {

// "set_title" -> "set-title".
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Holds views and initializer lists that own nothing, so a spec must not outlive the table it is
// written in; manifest copies what it needs into strings.
struct PluginSpec {
  std::string_view key;
  std::initializer_list<std::string_view> commands;  // each gets an allow/deny pair
  std::initializer_list<std::string_view> defaults;  // commands whose "allow-" is in "default", in order
};

// `id_command` names the permission and `command` is what it covers; they differ only for aliases.
// Identifiers are dashed while the covered command keeps its underscores: "set_title" gives
// "allow-set-title" covering "set_title". Adding the same identifier again replaces the earlier
// pair.
void add_pair(PluginManifest& m, std::string_view id_command, std::string_view command) {
  const std::string tail = dashed(id_command);
  m.permissions["allow-" + tail] = Permission{"allow-" + tail, {std::string(command)}, {}};
  m.permissions["deny-" + tail] = Permission{"deny-" + tail, {}, {std::string(command)}};
}

// The default set is created even when `defaults` is empty, which the core:menu step in
// permission_catalogue relies on. A default that is missing from `commands` is not reported here:
// grant later finds no such permission and skips it.
PluginManifest manifest(const PluginSpec& spec) {
  PluginManifest m;
  for (std::string_view command : spec.commands) add_pair(m, command, command);
  PermissionSet set{"default", "", {}};
  for (std::string_view command : spec.defaults) set.permissions.push_back("allow-" + dashed(command));
  m.default_set = std::move(set);
  return m;
}

// Names the same commands as the core:menu entry in the table below, in a different order, so the
// default set of that module grants all of it. A new menu command has to be added to both lists to
// be granted by default.
constexpr std::string_view kMenuDefaults[] = {
    "new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
    "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
    "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};

}  // namespace

PermissionCatalogue permission_catalogue() {
  const PluginSpec specs[] = {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "version", "shell_version"},
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
        "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
        "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
        "text"},
       {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"available_monitors", "center", "close", "create", "current_monitor", "cursor_position", "destroy",
        "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
        "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable",
        "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
        "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
        "scale_factor", "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
        "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
        "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
        "set_focus", "set_focusable", "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size",
        "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
        "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
        "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
        "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
        "toggle_maximize", "unmaximize", "unminimize"},
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "internal_toggle_maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
      {"global-shortcut", {"is_registered", "register", "register_all", "unregister", "unregister_all"}, {}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values", "entries", "length",
        "reload", "save"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"}},
  };

  PermissionCatalogue catalogue;
  for (const PluginSpec& spec : specs) catalogue[std::string(spec.key)] = manifest(spec);

  // The dereference holds only because manifest filled in a default set for this key. If the key
  // were renamed in the table, operator[] would create an empty manifest here and there would be
  // no set to dereference.
  PermissionSet& menu_set = *catalogue["core:menu"].default_set;
  for (std::string_view command : kMenuDefaults) menu_set.permissions.push_back("allow-" + dashed(command));

  // The dialog plugin's "ask" and "confirm" are both the "message" command.
  PluginManifest dialog;
  for (std::string_view command : {"message", "open", "save"}) add_pair(dialog, command, command);
  // An alias gets its own identifiers but no command key of its own: "allow-ask" files its entry
  // under "plugin:dialog|message". Likewise, denying "ask" or "confirm" denies "message", and so
  // all three.
  for (std::string_view alias : {"ask", "confirm"}) add_pair(dialog, alias, "message");
  dialog.default_set = PermissionSet{"default", "", {"allow-message", "allow-save", "allow-open"}};
  catalogue["dialog"] = std::move(dialog);

  // "core" has no permissions of its own, only a set whose members are full references to other
  // manifests. Each member contains a colon, which tells grant not to prefix it with "core:".
  PluginManifest core;
  core.default_set = PermissionSet{"default",
                                   "",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  catalogue["core"] = std::move(core);
  return catalogue;
}

// Neither capability lists webview patterns or clears `local`, so these grants depend on the
// window label alone and apply to local pages only.
std::vector<Capability> application_capabilities() {
  Capability front_end;
  front_end.identifier = "front-end";
  front_end.description = "What every page of the front end may call: windows, events, paths, menus, links.";
  front_end.windows = {"main", "ocr-region", "ocr-result", "overlay"};
  front_end.permissions = {"core:default"};
  // "core:default" already brings in the window default set, so some commands are granted
  // repeatedly. "is_maximized" is reached through "core:default", "core:window:default" and its
  // own permission, which leaves three equal entries under one key, and resolve returns all three.
  for (std::string_view id :
       {"default", "allow-is-maximized", "allow-close", "allow-hide", "allow-maximize", "allow-minimize",
        "allow-set-always-on-top", "allow-set-focus", "allow-set-ignore-cursor-events", "allow-set-position",
        "allow-set-size", "allow-show", "allow-start-dragging", "allow-unmaximize"}) {
    front_end.permissions.push_back("core:window:" + std::string(id));
  }
  front_end.permissions.push_back("deep-link:default");
  // The shell default set holds only "open"; "execute", "spawn", "kill" and "stdin_write" are in
  // the catalogue but no capability here grants them.
  front_end.permissions.push_back("shell:default");

  Capability system_control;
  system_control.identifier = "system-control";
  system_control.description = "Dialogs, process control and updates, for the main and overlay windows.";
  // The two ocr windows are left out, so a call such as "plugin:process|exit" from "ocr-region" is
  // rejected.
  system_control.windows = {"main", "overlay"};
  system_control.permissions = {"dialog:default", "process:default", "updater:default"};
  return {std::move(front_end), std::move(system_control)};
}

// For "core:window" and "set_title" the key is "plugin:window|set_title"; "dialog" has no "core:"
// to lose and stays as it is. The command keeps its underscores, unlike the permission
// identifiers.
std::string command_key(std::string_view plugin_key, std::string_view command) {
  std::string_view module = plugin_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

bool LabelPattern::matches(std::string_view label) const {
  // Iterative glob with one back-tracking point for the last "*".
  const std::string_view p = pattern_;
  // `star` is the pattern index of the last "*" met and `mark` the label index where the text
  // after its run is currently tried. With "a*b" and "abab", the first "b" matches too early, so
  // the run grows from empty to "ba" and the last "b" ends the match.
  std::size_t pi = 0, li = 0, star = std::string_view::npos, mark = 0;
  while (li < label.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == label[li])) {
      ++pi;
      ++li;
    } else if (pi < p.size() && p[pi] == '*') {
      // The star first stands for an empty run: the pattern moves on while the label stays where
      // it is.
      star = pi++;
      mark = li;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one more byte and the pattern restarts just after it.
      // Earlier stars need no retry, since a longer run there could only leave less label for the
      // rest.
      pi = star + 1;
      li = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The label is used up here, and stars left at the end match nothing, so any other pattern text
  // left over means no match: "main" does not match the label "mai".
  return pi == p.size();
}

namespace {

using Table = std::map<std::string, std::vector<AccessEntry>>;

// Appends the commands a reference grants (a permission, or a set expanded to
// its members) under their keys.
void grant(const PermissionCatalogue& catalogue, std::string_view reference, const AccessEntry& entry,
           Table& allowed, Table& denied, int depth = 0) {
  // Splits at the last colon because plugin keys can contain one: "core:window:default" becomes
  // "core:window" and "default".
  const std::size_t colon = reference.rfind(':');
  // The depth limit stops a set that refers back to itself from recursing forever. The built-in
  // data reaches depth 2: "core:default", then "core:window:default", then
  // "core:window:allow-title".
  if (colon == std::string_view::npos || depth > 4) return;
  const std::string plugin_key(reference.substr(0, colon));
  const std::string_view id = reference.substr(colon + 1);
  const auto plugin = catalogue.find(plugin_key);
  // An unknown plugin, like an unknown permission below, is skipped without an error, so a
  // misspelt reference shows up only as a command that stays refused.
  if (plugin == catalogue.end()) return;
  const PluginManifest& m = plugin->second;
  if (m.default_set && id == m.default_set->identifier) {
    for (const std::string& member : m.default_set->permissions) {
      // Bare members belong to the plugin whose set is being expanded, so "allow-open" in the
      // shell set becomes "shell:allow-open".
      const std::string full = member.find(':') != std::string::npos ? member : plugin_key + ":" + member;
      grant(catalogue, full, entry, allowed, denied, depth + 1);
    }
    return;
  }
  const auto permission = m.permissions.find(std::string(id));
  if (permission == m.permissions.end()) return;
  for (const std::string& command : permission->second.commands_allowed) {
    // Each entry is a copy, but the copies share the capability's compiled pattern lists through
    // their shared pointers.
    allowed[command_key(plugin_key, command)].push_back(entry);
  }
  for (const std::string& command : permission->second.commands_denied) {
    denied[command_key(plugin_key, command)].push_back(entry);
  }
}

// Returns a list even for no patterns, never null; admits dereferences both lists without a check.
std::shared_ptr<const std::vector<LabelPattern>> compile(const std::vector<std::string>& patterns) {
  auto out = std::make_shared<std::vector<LabelPattern>>();
  for (const std::string& p : patterns) out->emplace_back(p);
  return out;
}

bool admits(const AccessEntry& entry, std::string_view window, std::string_view webview, const Origin& origin) {
  // Local and remote are kept strictly apart: a local entry does not admit a remote page, nor a
  // remote entry a local one.
  if (entry.context.local != origin.local) return false;
  if (!entry.context.local && !LabelPattern(entry.context.remote_pattern).matches(origin.url)) return false;
  // One matching webview or window pattern is enough; they need not both match. An empty list
  // matches nothing, so an entry with both lists empty admits no call.
  for (const LabelPattern& p : *entry.webviews) {
    if (p.matches(webview)) return true;
  }
  for (const LabelPattern& p : *entry.windows) {
    if (p.matches(window)) return true;
  }
  return false;
}

}  // namespace

AccessPolicy AccessPolicy::build(PermissionCatalogue catalogue, std::vector<Capability> capabilities) {
  AccessPolicy policy;
  for (const Capability& capability : capabilities) {
    AccessEntry entry;
    entry.context.local = capability.local;
    entry.windows = compile(capability.windows);
    entry.webviews = compile(capability.webviews);
    for (const std::string& reference : capability.permissions) {
      grant(catalogue, reference, entry, policy.allowed_, policy.denied_);
    }
  }
  // The catalogue and capabilities are moved in only after the loop, because grant and the loop
  // still read them.
  policy.catalogue_ = std::move(catalogue);
  policy.capabilities_ = std::move(capabilities);
  return policy;
}

std::vector<const AccessEntry*> AccessPolicy::resolve(std::string_view key, std::string_view window,
                                                      std::string_view webview, const Origin& origin) const {
  std::vector<const AccessEntry*> out;
  // A denial is decided by the key alone: one denied entry closes the command for every window and
  // origin, whatever the allowed entries say. The built-in capabilities contain no deny reference,
  // so this table stays empty for them.
  if (denied_.contains(std::string(key))) return out;
  const auto it = allowed_.find(std::string(key));
  if (it == allowed_.end()) return out;
  for (const AccessEntry& entry : it->second) {
    // Points into allowed_ rather than copying; the pointers are invalid once this policy is
    // destroyed.
    if (admits(entry, window, webview, origin)) out.push_back(&entry);
  }
  return out;
}

ScreenResult AccessPolicy::screen(std::string_view command, std::string_view window, std::string_view webview,
                                  const Origin& origin) const {
  constexpr std::string_view kPrefix = "plugin:";
  // Names without the prefix leave here before any window or origin is looked at.
  if (!command.starts_with(kPrefix)) return ApplicationCall{};
  std::string_view rest = command.substr(kPrefix.size());
  const std::size_t bar = rest.find('|');
  const std::string plugin(rest.substr(0, bar));
  std::string name;
  if (bar != std::string_view::npos) {
    const std::string_view after = rest.substr(bar + 1);
    // Anything from a second bar on is ignored for the lookup: "plugin:window|show|x" is screened
    // as "show".
    name = std::string(after.substr(0, after.find('|')));
  }
  // Must match what command_key produces. The plugin part is used as sent, so
  // "plugin:core:window|show" finds nothing, because the table key is "plugin:window|show".
  const std::string key = std::string(kPrefix) + plugin + "|" + name;
  // With no bar there is no command to look up, so the empty list leads straight to the rejection.
  auto entries = bar == std::string_view::npos ? std::vector<const AccessEntry*>{}
                                                : resolve(key, window, webview, origin);
  // Unknown command, denied command and wrong window or origin all end in this same message, which
  // quotes the name exactly as the page sent it.
  if (entries.empty()) return RejectedCall{"Command " + std::string(command) + " not allowed by ACL"};
  return PluginCall{plugin, std::move(name), std::move(entries)};
}

// Builds a new policy on each call, so entries obtained from one result do not belong to another;
// keep the policy for as long as its screening results are used.
AccessPolicy application_access_policy() {
  return AccessPolicy::build(permission_catalogue(), application_capabilities());
}

}  // namespace kavrel::context
