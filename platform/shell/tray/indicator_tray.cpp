// The StatusNotifier item: Ayatana AppIndicator exports a GTK menu over the
// session bus (com.canonical.dbusmenu) for whichever tray host watches
// "org.kde.StatusNotifierWatcher".
//
// The desktop's item has no tooltip of its own: the tooltip text is the item's
// title, which hosts show on hover. Hosts open the menu on any click, so the
// icon's click handler is kept but never called here.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "core/log/log.h"
#include "platform/shell/tray/tray.h"

namespace kavrel::platform::shell::tray {

namespace {

constexpr std::string_view kWatcher = "org.kde.StatusNotifierWatcher";
constexpr int kBusCallTimeoutMs = 1000;

// Where clicks go: set when the status item that holds the item is built.
using ClickTarget = std::shared_ptr<std::function<void(std::string_view)>>;

class GtkItem final : public MenuItem {
 public:
  GtkItem(ItemKind kind, std::string id, GtkWidget* widget, GtkAccelGroup* group)
      : kind_(kind), id_(std::move(id)), widget_(widget), group_(group) {
    g_object_ref_sink(widget_);
    g_object_ref(group_);
  }
  ~GtkItem() override {
    for (gulong handler : {toggled_, activate_})
      if (handler && g_signal_handler_is_connected(widget_, handler)) g_signal_handler_disconnect(widget_, handler);
    g_object_unref(widget_);
    g_object_unref(group_);
  }
  GtkItem(const GtkItem&) = delete;
  GtkItem& operator=(const GtkItem&) = delete;

  ItemKind kind() const override { return kind_; }
  const std::string& id() const override { return id_; }

  Result<> set_text(std::string_view text) override {
    if (kind_ == ItemKind::Separator) return std::unexpected(Error{"a separator has no text"});
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), std::string(text).c_str());
    return {};
  }
  Result<> set_enabled(bool enabled) override {
    gtk_widget_set_sensitive(widget_, enabled ? TRUE : FALSE);
    return {};
  }
  Result<> set_checked(bool checked) override {
    if (kind_ != ItemKind::Check) return std::unexpected(Error{"not a check item"});
    checked_ = checked;
    set_active_quietly(GTK_CHECK_MENU_ITEM(widget_), checked);
    return {};
  }
  // Accelerators live in the tray's accel group: the menu exporter reads
  // them from there (they trigger nothing, the group belongs to no window).
  Result<> set_accelerator(const std::optional<Accelerator>& acc) override {
    if (kind_ == ItemKind::Separator) return std::unexpected(Error{"a separator has no accelerator"});
    guint key = 0;
    unsigned mods = 0;
    if (acc) {
      key = gdk_keyval_from_name(acc->key.c_str());
      if (key == GDK_KEY_VoidSymbol || key == 0) return std::unexpected(Error{"unknown key " + acc->key});
      if (acc->ctrl) mods |= GDK_CONTROL_MASK;
      if (acc->shift) mods |= GDK_SHIFT_MASK;
      if (acc->alt) mods |= GDK_MOD1_MASK;
      if (acc->super) mods |= GDK_SUPER_MASK;
    }
    if (accel_key_)
      gtk_widget_remove_accelerator(widget_, group_, accel_key_, static_cast<GdkModifierType>(accel_mods_));
    accel_key_ = key;
    accel_mods_ = mods;
    if (key)
      gtk_widget_add_accelerator(widget_, "activate", group_, key, static_cast<GdkModifierType>(mods),
                                 GTK_ACCEL_VISIBLE);
    return {};
  }

  GtkWidget* widget() const { return widget_; }
  void set_target(const ClickTarget& target) { target_ = target; }
  void connect() {
    if (kind_ == ItemKind::Check)
      toggled_ = g_signal_connect(widget_, "toggled", G_CALLBACK(&GtkItem::on_toggled), this);
    if (kind_ == ItemKind::Normal || kind_ == ItemKind::Check)
      activate_ = g_signal_connect(widget_, "activate", G_CALLBACK(&GtkItem::on_activate), this);
  }
  std::vector<Item> children;

 private:
  // Changing a check mark activates the item, as a click would: neither the
  // application's own change nor the undoing of GTK's flip below may reach
  // the click handler.
  void set_active_quietly(GtkCheckMenuItem* w, bool active) {
    g_signal_handler_block(w, toggled_);
    if (activate_) g_signal_handler_block(w, activate_);
    gtk_check_menu_item_set_active(w, active ? TRUE : FALSE);
    if (activate_) g_signal_handler_unblock(w, activate_);
    g_signal_handler_unblock(w, toggled_);
  }
  // A click flips a check mark by itself; the item keeps what the application set.
  static void on_toggled(GtkCheckMenuItem* w, gpointer self_ptr) {
    auto* self = static_cast<GtkItem*>(self_ptr);
    if ((gtk_check_menu_item_get_active(w) != FALSE) == self->checked_) return;
    self->set_active_quietly(w, self->checked_);
  }
  static void on_activate(GtkMenuItem*, gpointer self_ptr) {
    auto* self = static_cast<GtkItem*>(self_ptr);
    ClickTarget target = self->target_.lock();
    if (target && *target) (*target)(self->id_);
  }

  ItemKind kind_;
  std::string id_;
  GtkWidget* widget_;
  GtkAccelGroup* group_;
  guint accel_key_ = 0;
  unsigned accel_mods_ = 0;
  bool checked_ = false;
  gulong toggled_ = 0;
  gulong activate_ = 0;
  std::weak_ptr<std::function<void(std::string_view)>> target_;
};

void aim(const std::vector<Item>& items, const ClickTarget& target) {
  for (const auto& item : items) {
    auto* gtk = static_cast<GtkItem*>(item.get());
    gtk->set_target(target);
    aim(gtk->children, target);
  }
}

// Whether a tray host watches for items on the session bus.
Result<> host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(Error{"no session bus: " + text});
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", std::string(kWatcher).c_str()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
                                                nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return std::unexpected(Error{"the session bus did not answer: " + text});
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return std::unexpected(Error{"no tray host on the session bus (nobody owns " + std::string(kWatcher) + ")"});
  return {};
}

// Writes the icon as "<dir>/<name>.png"; the folder is private to the user.
std::optional<std::filesystem::path> write_icon(const Icon& icon, const std::string& name) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
    return std::nullopt;
  const char* runtime = g_get_user_runtime_dir();
  std::filesystem::path dir = std::filesystem::path(runtime ? runtime : g_get_tmp_dir()) / "kavrel" / "tray";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  ::chmod(dir.c_str(), 0700);
  ::chmod(dir.parent_path().c_str(), 0700);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(icon.width), static_cast<int>(icon.height),
                                               static_cast<int>(icon.width * 4), nullptr, nullptr);
  if (!pixbuf) return std::nullopt;
  std::filesystem::path file = dir / (name + ".png");
  std::filesystem::path tmp = dir / (name + ".png.tmp");
  GError* error = nullptr;
  gboolean saved = gdk_pixbuf_save(pixbuf, tmp.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    if (error) g_error_free(error);
    std::filesystem::remove(tmp, ec);
    return std::nullopt;
  }
  std::filesystem::rename(tmp, file, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return std::nullopt;
  }
  return file;
}

// What the item is made of, kept to make it again.
struct IndicatorLook {
  std::string id;
  std::string icon_name;
  std::optional<std::filesystem::path> icon_file;
  std::string title;
};

AppIndicator* new_indicator(const IndicatorLook& look, GtkWidget* menu) {
  AppIndicator* indicator =
      look.icon_file ? app_indicator_new_with_path(look.id.c_str(), look.icon_name.c_str(),
                                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   look.icon_file->parent_path().c_str())
                     : app_indicator_new(look.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return nullptr;
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, look.title.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

// AppIndicator asks for the session bus and watches the tray host's name at
// the same time, and registers with the host when the name shows up; when the
// name's answer comes before the bus, the library has no connection to talk
// on and the item never registers (GIO then warns "g_dbus_proxy_new:
// assertion 'G_IS_DBUS_CONNECTION (connection)' failed"). Seen on loaded
// machines. An item that has not registered after a while, while a host is
// there, is made again, a few times at most.
constexpr guint kRegistrationWaitS = 5;
constexpr unsigned kRemakes = 3;

class IndicatorStatus final : public StatusItem {
 public:
  IndicatorStatus(AppIndicator* indicator, GtkWidget* menu, std::vector<Item> items, ClickTarget target,
                  IndicatorLook look)
      : indicator_(indicator), menu_(menu), items_(std::move(items)), target_(std::move(target)),
        look_(std::move(look)) {
    watch();
    check_ = g_timeout_add_seconds(kRegistrationWaitS, &IndicatorStatus::on_check, this);
  }
  ~IndicatorStatus() override {
    if (check_) g_source_remove(check_);
    unwatch();
    if (indicator_) g_object_unref(indicator_);
    g_object_unref(menu_);
    if (look_.icon_file) {
      std::error_code ec;
      std::filesystem::remove(*look_.icon_file, ec);
    }
  }
  IndicatorStatus(const IndicatorStatus&) = delete;
  IndicatorStatus& operator=(const IndicatorStatus&) = delete;

  Result<> set_tooltip(std::string_view text) override {
    look_.title = std::string(text);
    if (indicator_) app_indicator_set_title(indicator_, look_.title.c_str());
    return {};
  }

 private:
  void watch() {
    registered_ = false;
    connection_ = g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer self) {
                                     static_cast<IndicatorStatus*>(self)->registered_ = connected != FALSE;
                                   }),
                                   this);
  }
  void unwatch() {
    if (connection_ && g_signal_handler_is_connected(indicator_, connection_))
      g_signal_handler_disconnect(indicator_, connection_);
    connection_ = 0;
  }

  static gboolean on_check(gpointer data) {
    auto* self = static_cast<IndicatorStatus*>(data);
    // Registered, or no host to register with: a host that comes later is
    // met by the library itself, which has its connection by then.
    if (self->registered_ || !host_present() || self->remakes_ >= kRemakes) {
      if (!self->registered_ && self->remakes_ >= kRemakes)
        KLOG_WARN("[TRAY] the tray item did not register with the tray host; giving up after {} attempts",
                  kRemakes + 1);
      self->check_ = 0;
      return G_SOURCE_REMOVE;
    }
    ++self->remakes_;
    KLOG_WARN("[TRAY] the tray item has not registered with the tray host within {} s; making it again",
              kRegistrationWaitS);
    self->unwatch();
    // The old item leaves the bus before the new one takes its object path.
    // Its failed registration kept a reference to it that nothing releases,
    // so it is disposed explicitly; what remains of it is a small leak.
    g_object_run_dispose(G_OBJECT(self->indicator_));
    g_object_unref(self->indicator_);
    self->indicator_ = new_indicator(self->look_, self->menu_);
    if (!self->indicator_) {
      KLOG_ERROR("[TRAY] the tray item could not be created again");
      self->check_ = 0;
      return G_SOURCE_REMOVE;
    }
    self->watch();
    return G_SOURCE_CONTINUE;
  }

  AppIndicator* indicator_;
  GtkWidget* menu_;
  std::vector<Item> items_;
  ClickTarget target_;
  IndicatorLook look_;
  gulong connection_ = 0;
  guint check_ = 0;
  bool registered_ = false;
  unsigned remakes_ = 0;
};

class IndicatorTray final : public TrayFacility {
 public:
  IndicatorTray() = default;
  ~IndicatorTray() override {
    if (group_) g_object_unref(group_);
  }
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  Result<Item> create_item(ItemSpec spec) override {
    GtkWidget* w = nullptr;
    switch (spec.kind) {
      case ItemKind::Normal: w = gtk_menu_item_new_with_label(spec.text.c_str()); break;
      case ItemKind::Check: w = gtk_check_menu_item_new_with_label(spec.text.c_str()); break;
      case ItemKind::Submenu: w = gtk_menu_item_new_with_label(spec.text.c_str()); break;
      case ItemKind::Separator: w = gtk_separator_menu_item_new(); break;
    }
    if (!w) return std::unexpected(Error{"the toolkit did not create a menu item"});
    auto item = std::make_shared<GtkItem>(spec.kind, spec.kind == ItemKind::Normal || spec.kind == ItemKind::Check
                                                         ? std::move(spec.id)
                                                         : std::string(),
                                          w, group());
    item->connect();
    if (spec.kind != ItemKind::Separator) {
      (void)item->set_enabled(spec.enabled);
      if (spec.kind == ItemKind::Check) (void)item->set_checked(spec.checked);
      if (spec.accelerator) (void)item->set_accelerator(spec.accelerator);
    }
    if (spec.kind == ItemKind::Submenu) {
      GtkWidget* sub = gtk_menu_new();
      for (const auto& child : spec.children)
        gtk_menu_shell_append(GTK_MENU_SHELL(sub), static_cast<GtkItem*>(child.get())->widget());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      item->children = std::move(spec.children);
    }
    gtk_widget_show_all(w);
    return item;
  }

  Result<std::shared_ptr<StatusItem>> create_status_item(StatusItemSpec spec) override {
    if (auto present = host_present(); !present) return std::unexpected(present.error());
    static std::atomic<unsigned> serial{0};
    std::string icon_name = spec.id + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    std::optional<std::filesystem::path> icon_file;
    if (spec.icon) {
      icon_file = write_icon(*spec.icon, icon_name);
      if (!icon_file) KLOG_WARN("[TRAY] the icon could not be converted; the tray item has none");
    }
    IndicatorLook look{spec.id, icon_name, std::move(icon_file), spec.tooltip};
    GtkWidget* menu = gtk_menu_new();
    g_object_ref_sink(menu);
    for (const auto& item : spec.menu)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), static_cast<GtkItem*>(item.get())->widget());
    gtk_widget_show_all(menu);
    auto target = std::make_shared<std::function<void(std::string_view)>>(std::move(spec.on_menu));
    aim(spec.menu, target);
    AppIndicator* indicator = new_indicator(look, menu);
    if (!indicator) {
      g_object_unref(menu);
      return std::unexpected(Error{"the tray item could not be created"});
    }
    return std::make_shared<IndicatorStatus>(indicator, menu, std::move(spec.menu), std::move(target),
                                             std::move(look));
  }

 private:
  // Made on first use, once the toolkit runs.
  GtkAccelGroup* group() {
    if (!group_) group_ = gtk_accel_group_new();
    return group_;
  }
  GtkAccelGroup* group_ = nullptr;
};

}  // namespace

std::shared_ptr<TrayFacility> make_indicator_tray() { return std::make_shared<IndicatorTray>(); }

}  // namespace kavrel::platform::shell::tray
