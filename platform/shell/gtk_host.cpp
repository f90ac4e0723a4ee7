// The GTK 3 + WebKitGTK 4.1 host.
//
// One FIFO carries everything that must reach the main thread (events, posted
// jobs, command answers), so that what one thread hands over arrives in the
// order it was handed. The main thread drains it in bounded slices; consecutive
// events are sent to each page as one batch, through a constant function body
// whose one argument is the batch as a JSON text: payloads are never part of
// the script's source. Each page has at most one batch on its way; what comes
// meanwhile waits and goes in the next batches (of a megabyte at the most), so
// a burst costs a few calls instead of one per event.
#include "platform/shell/gtk_host.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include "core/log/log.h"
#include "platform/shell/internal.h"
#include "platform/shell/ipc_script.h"
#include "platform/shell/private_tree.h"
#ifdef KAVREL_TEST_CONTROL
#include "platform/shell/test_control.h"
#endif

namespace kavrel::platform::shell {
namespace {

// Events and jobs handed to the main thread, in order.
struct QueueItem {
  bool is_event = false;
  bool broadcast = false;  // emit (every window and the in-process listeners) or emit_to (one window)
  std::string target;
  std::string name;
  std::string payload;
  std::function<void()> job;
};

class GtkHostImpl;

// The part of the host that command answers may outlive the host with.
struct MainQueue {
  std::mutex lock;
  std::deque<QueueItem> items;
  bool wake_pending = false;
  bool accepting = true;
  GtkHostImpl* owner = nullptr;  // read and written on the main thread (and under `lock`)
};

// How many queued items one slice of the main loop handles before giving
// drawing and input their turn.
constexpr std::size_t kSliceItems = 512;

// The most a batch carries (an event larger than this goes alone): a burst of
// large events costs a few more calls instead of multi-megabyte texts, which
// the allocator would keep long after they were let go.
constexpr std::size_t kBatchBytes = 1 << 20;

bool is_app_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u.size() > kAppOrigin.size() && u.starts_with(kAppOrigin) && u[kAppOrigin.size()] == '/';
}

HostError host_error(HostError::Kind kind, std::string message) { return HostError{kind, std::move(message)}; }

struct WindowEntry {
  WindowSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkHostImpl* host = nullptr;
  bool minimized = false;
  // How many more times a window the user cannot resize is put back to the size it last asked for
  // when the display server reports another one (see Callbacks::on_configure).
  int size_corrections = 0;
  // Where the display server last said the window stands; none before its first report.
  std::optional<std::pair<int, int>> placed_at;
  // Where the window was moved while it was hidden: the toolkit puts it there when it is shown, and
  // until the display server reports it there, the server's own idea of its place is the old one.
  std::optional<Position> moved_hidden;
  std::deque<std::string> pending;  // events not yet sent, each as its JSON pair "[name,payload]"
  bool in_flight = false;  // a batch is on its way to the page
};

void wake(const std::shared_ptr<MainQueue>& queue);

class WebkitReplySink final : public ReplySink, public std::enable_shared_from_this<WebkitReplySink> {
 public:
  WebkitReplySink(std::shared_ptr<MainQueue> queue, WebKitScriptMessageReply* reply, JSCContext* context)
      : queue_(std::move(queue)), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  // The last handle may go on any thread; WebKit's objects are let go on the main one.
  ~WebkitReplySink() override {
    struct Held {
      WebKitScriptMessageReply* reply;
      JSCContext* context;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
          auto* held = static_cast<Held*>(data);
          webkit_script_message_reply_unref(held->reply);
          g_object_unref(held->context);
          delete held;
          return G_SOURCE_REMOVE;
        },
        new Held{reply_, context_}, nullptr);
  }

  void deliver(bool ok, std::string json) override {
    auto self = shared_from_this();
    QueueItem item;
    item.job = [self, ok, json = std::move(json)] {
      JSCValue* answer = jsc_value_new_array(self->context_, G_TYPE_BOOLEAN, ok ? TRUE : FALSE, G_TYPE_STRING,
                                             json.c_str(), G_TYPE_NONE);
      webkit_script_message_reply_return_value(self->reply_, answer);
      g_object_unref(answer);
    };
    {
      std::lock_guard g(queue_->lock);
      if (!queue_->accepting) return;
      queue_->items.push_back(std::move(item));
    }
    wake(queue_);
  }

 private:
  std::shared_ptr<MainQueue> queue_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

class GtkHostImpl final : public Host
#ifdef KAVREL_TEST_CONTROL
    ,
                          public detail::ControlTarget
#endif
{
 public:
  GtkHostImpl() : queue_(std::make_shared<MainQueue>()) {}
  ~GtkHostImpl() override {
    {
      std::lock_guard g(queue_->lock);
      queue_->accepting = false;
      queue_->owner = nullptr;
      queue_->items.clear();
    }
    destroy_all_windows();
    if (context_) g_object_unref(context_);
  }

  int run(HostConfig config) override;

  Result<> emit(std::string_view name, std::string_view payload) override {
    if (auto checked = detail::check_event(name, payload); !checked) return checked;
    QueueItem item;
    item.is_event = true;
    item.broadcast = true;
    item.name = name;
    item.payload = payload;
    return push(std::move(item));
  }

  Result<> emit_to(std::string_view label, std::string_view name, std::string_view payload) override {
    if (auto checked = detail::check_event(name, payload); !checked) return checked;
    QueueItem item;
    item.is_event = true;
    item.target = label;
    item.name = name;
    item.payload = payload;
    return push(std::move(item));
  }

  ListenerId listen(std::string name, std::function<void(std::string_view)> callback) override {
    std::lock_guard g(listeners_lock_);
    ListenerId id = ++next_listener_;
    listeners_[std::move(name)].emplace_back(id, std::make_shared<std::function<void(std::string_view)>>(
                                                     std::move(callback)));
    return id;
  }

  void unlisten(ListenerId id) override {
    std::lock_guard g(listeners_lock_);
    for (auto& [name, list] : listeners_) std::erase_if(list, [id](const auto& l) { return l.first == id; });
  }

  void post(std::function<void()> job) override {
    QueueItem item;
    item.job = std::move(job);
    (void)push(std::move(item));
  }

  void exit(int status) override {
    QueueItem item;
    item.job = [this, status] { request_exit(status); };
    if (auto pushed = push(std::move(item)); !pushed) log::error("failed to exit: {}", pushed.error().message);
  }

  Result<> create_window(const WindowSpec& spec) override;

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    if (!on_main_thread()) return labels;
    for (const auto& w : windows_) labels.push_back(w->spec.label);
    return labels;
  }

  std::optional<WindowSpec> window_spec(std::string_view label) const override {
    if (!on_main_thread()) return std::nullopt;
    if (auto* w = find(label)) return w->spec;
    return std::nullopt;
  }

  Result<> show(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      if (w.spec.focus) {
        gtk_window_present(GTK_WINDOW(w.window));
      } else {
        gtk_widget_show(w.window);
      }
      return {};
    });
  }

  Result<> unminimize(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_window_deiconify(GTK_WINDOW(w.window));
      return {};
    });
  }

  Result<> focus(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_window_present(GTK_WINDOW(w.window));
      return {};
    });
  }

  Result<> hide(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_widget_hide(w.window);
      return {};
    });
  }

  Result<> set_position(std::string_view label, Position p) override {
    return with_window(label, [p](WindowEntry& w) -> Result<> {
      gtk_window_move(GTK_WINDOW(w.window), p.x, p.y);
      w.spec.position = p;
      if (gtk_widget_get_visible(w.window))
        w.moved_hidden.reset();
      else
        w.moved_hidden = p;
      return {};
    });
  }

  Result<> set_size(std::string_view label, Size s) override {
    if (s.width <= 0 || s.height <= 0) return std::unexpected(host_error(HostError::Kind::Platform, "size must be positive"));
    return with_window(label, [s](WindowEntry& w) -> Result<> {
      // A window that the user cannot resize keeps the size it asks for: its
      // default size and its size request are the new size too, or the next
      // layout pass puts its old size back.
      if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) {
        gtk_window_set_default_size(GTK_WINDOW(w.window), s.width, s.height);
        gtk_widget_set_size_request(w.window, s.width, s.height);
        w.size_corrections = 5;
      }
      gtk_window_resize(GTK_WINDOW(w.window), s.width, s.height);
      w.spec.size = s;
      return {};
    });
  }

  Result<> close(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_window_close(GTK_WINDOW(w.window));  // goes through delete-event, as the close button
      return {};
    });
  }

  Result<> destroy(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_widget_destroy(w.window);
      return {};
    });
  }

  Result<bool> is_visible(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    return gtk_widget_get_visible(w->window) != FALSE;
  }

  Result<bool> is_minimized(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    return w->minimized;
  }

  Result<> set_webview_visible(std::string_view label, bool visible) override {
    return with_window(label, [visible](WindowEntry& w) -> Result<> {
      gtk_widget_set_visible(GTK_WIDGET(w.view), visible ? TRUE : FALSE);
      return {};
    });
  }

  Result<> minimize(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_window_iconify(GTK_WINDOW(w.window));
      return {};
    });
  }

  Result<> maximize(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_window_maximize(GTK_WINDOW(w.window));
      return {};
    });
  }

  Result<> unmaximize(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      gtk_window_unmaximize(GTK_WINDOW(w.window));
      return {};
    });
  }

  Result<bool> is_maximized(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    return gtk_window_is_maximized(GTK_WINDOW(w->window)) != FALSE;
  }

  Result<> start_dragging(std::string_view label) override {
    return with_window(label, [](WindowEntry& w) -> Result<> {
      if (!gtk_widget_get_mapped(w.window))
        return std::unexpected(host_error(HostError::Kind::Platform, "a hidden window cannot be dragged"));
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return std::unexpected(host_error(HostError::Kind::Platform, "no pointer to drag with"));
      // The page asks once its press has arrived; a click whose button is already up by now (a
      // press and release with no delay) moves nothing. A move begun without the button held
      // would follow the pointer until the next click.
      GdkModifierType held{};
      if (GdkWindow* gdk = gtk_widget_get_window(w.window)) gdk_window_get_device_position(gdk, pointer, nullptr, nullptr, &held);
      if ((held & GDK_BUTTON1_MASK) == 0) return {};
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // The time of the event being handled, if any (GDK_CURRENT_TIME otherwise).
      gtk_window_begin_move_drag(GTK_WINDOW(w.window), 1, x, y, gtk_get_current_event_time());
      return {};
    });
  }

  Result<Position> outer_position(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    if (w->moved_hidden) return *w->moved_hidden;
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return Position{frame.x, frame.y};
    }
    Position p;
    gtk_window_get_position(GTK_WINDOW(w->window), &p.x, &p.y);
    return p;
  }

  Result<Size> outer_size(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      return Size{frame.width, frame.height};
    }
    Size s;
    gtk_window_get_size(GTK_WINDOW(w->window), &s.width, &s.height);
    return s;
  }

  Result<Position> inner_position(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    Position p;
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      gdk_window_get_origin(gdk, &p.x, &p.y);
      return p;
    }
    gtk_window_get_position(GTK_WINDOW(w->window), &p.x, &p.y);
    return p;
  }

  Result<Size> inner_size(std::string_view label) const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    Size s;
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      s.width = gdk_window_get_width(gdk);
      s.height = gdk_window_get_height(gdk);
      return s;
    }
    gtk_window_get_size(GTK_WINDOW(w->window), &s.width, &s.height);
    return s;
  }

  Result<std::vector<Monitor>> monitors() const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::unexpected(host_error(HostError::Kind::NotRunning, "no display"));
    std::vector<Monitor> out;
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      if (!m) continue;
      GdkRectangle area{};
      gdk_monitor_get_geometry(m, &area);
      const char* model = gdk_monitor_get_model(m);
      out.push_back(Monitor{model ? model : "monitor-" + std::to_string(i), {area.x, area.y},
                            {area.width, area.height}, static_cast<double>(gdk_monitor_get_scale_factor(m)),
                            gdk_monitor_is_primary(m) != FALSE});
    }
    return out;
  }

  Result<bool> composited() const override {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    GdkScreen* screen = gdk_screen_get_default();
    if (!screen) return std::unexpected(host_error(HostError::Kind::NotRunning, "no display"));
    return gdk_screen_is_composited(screen) != FALSE;
  }

  Result<> set_always_on_top(std::string_view label, bool on) override {
    return with_window(label, [on](WindowEntry& w) -> Result<> {
      gtk_window_set_keep_above(GTK_WINDOW(w.window), on ? TRUE : FALSE);
      w.spec.always_on_top = on;
      return {};
    });
  }

  Result<> set_ignore_cursor_events(std::string_view label, bool ignore) override {
    return with_window(label, [ignore](WindowEntry& w) -> Result<> {
      // An empty input shape: the pointer passes through the window and all
      // that it contains. The widget keeps the shape and applies it again
      // whenever its window is realized; none restores the full input area.
      if (ignore) {
        cairo_region_t* empty = cairo_region_create();
        gtk_widget_input_shape_combine_region(w.window, empty);
        cairo_region_destroy(empty);
      } else {
        gtk_widget_input_shape_combine_region(w.window, nullptr);
      }
      return {};
    });
  }

  Result<> set_skip_taskbar(std::string_view label, bool skip) override {
    return with_window(label, [skip](WindowEntry& w) -> Result<> {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w.window), skip ? TRUE : FALSE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w.window), skip ? TRUE : FALSE);
      w.spec.skip_taskbar = skip;
      return {};
    });
  }

  // Main thread: one slice of the queue. True when more is waiting.
  bool drain();
  // Main thread: the page of `label` has taken its batch.
  void delivered(const std::string& label);

#ifdef KAVREL_TEST_CONTROL
  void post_job(std::function<void()> job) override { post(std::move(job)); }
  void eval(const std::string& label, const std::string& body,
            std::function<void(bool, std::string)> done) override;
  void snapshot(const std::string& label, std::function<void(bool, std::string)> done) override;
#endif

 private:
  friend struct Callbacks;

  bool on_main_thread() const { return running_thread_ == std::this_thread::get_id(); }
  static HostError wrong_thread() {
    return host_error(HostError::Kind::WrongThread, "window operations belong to the main thread");
  }
  static HostError not_found(std::string_view label) {
    return host_error(HostError::Kind::WindowNotFound, "no window labelled '" + std::string(label) + "'");
  }

  WindowEntry* find(std::string_view label) const {
    for (const auto& w : windows_)
      if (w->spec.label == label) return w.get();
    return nullptr;
  }

  template <typename F>
  Result<> with_window(std::string_view label, F&& f) {
    if (!on_main_thread()) return std::unexpected(wrong_thread());
    auto* w = find(label);
    if (!w) return std::unexpected(not_found(label));
    return f(*w);
  }

  Result<> push(QueueItem item) {
    {
      std::lock_guard g(queue_->lock);
      if (!queue_->accepting) return std::unexpected(host_error(HostError::Kind::NotRunning, "the event loop has ended"));
      queue_->items.push_back(std::move(item));
    }
    wake(queue_);
    return {};
  }

  void ensure_context();
  void raise_over_own_windows(const WindowEntry& changed);
  void send_pending(WindowEntry& w);
  void call_listeners(const std::string& name, const std::string& payload);
  void window_event(WindowEntry& w, WindowEvent::Kind kind);
  void on_destroyed(WindowEntry* w);
  void request_exit(std::optional<int> code);
  void destroy_all_windows();
  void handle_command(WindowEntry& w, JSCValue* value, WebKitScriptMessageReply* reply);

  std::shared_ptr<MainQueue> queue_;
  HostConfig config_;
  WebKitWebContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread::id running_thread_;
  bool running_ = false;
  bool exiting_ = false;
  bool ran_ = false;
  int exit_status_ = 0;
  std::vector<std::unique_ptr<WindowEntry>> windows_;

  std::mutex listeners_lock_;
  ListenerId next_listener_ = 0;
  std::map<std::string, std::vector<std::pair<ListenerId, std::shared_ptr<std::function<void(std::string_view)>>>>,
           std::less<>>
      listeners_;
};

gboolean on_wake(gpointer data) {
  auto* queue = static_cast<std::shared_ptr<MainQueue>*>(data);
  GtkHostImpl* owner = nullptr;
  {
    std::lock_guard g((*queue)->lock);
    owner = (*queue)->owner;
    if (!owner) {
      (*queue)->wake_pending = false;
      return G_SOURCE_REMOVE;
    }
  }
  return owner->drain() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void wake(const std::shared_ptr<MainQueue>& queue) {
  {
    std::lock_guard g(queue->lock);
    if (queue->wake_pending || !queue->owner) return;
    queue->wake_pending = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, on_wake, new std::shared_ptr<MainQueue>(queue),
                        [](gpointer p) { delete static_cast<std::shared_ptr<MainQueue>*>(p); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool GtkHostImpl::drain() {
  std::deque<QueueItem> slice;
  {
    std::lock_guard g(queue_->lock);
    std::size_t n = std::min(kSliceItems, queue_->items.size());
    for (std::size_t i = 0; i < n; ++i) {
      slice.push_back(std::move(queue_->items.front()));
      queue_->items.pop_front();
    }
  }
  for (auto& item : slice) {
    if (!item.is_event) {
      if (item.job) item.job();
      continue;
    }
    std::string pair;
    for (const auto& w : windows_) {
      if (!item.broadcast && w->spec.label != item.target) continue;
      if (pair.empty()) {
        pair.reserve(item.name.size() + item.payload.size() + 16);
        pair += '[';
        detail::append_json_string(pair, item.name);
        pair += ',';
        detail::append_json_string(pair, item.payload);
        pair += ']';
      }
      w->pending.push_back(pair);
    }
    if (item.broadcast) call_listeners(item.name, item.payload);
  }
  for (const auto& w : windows_) send_pending(*w);
  std::lock_guard g(queue_->lock);
  if (queue_->items.empty()) {
    queue_->wake_pending = false;
    return false;
  }
  return true;
}

struct DeliveryCall {
  std::shared_ptr<MainQueue> queue;
  std::string label;
};

void GtkHostImpl::send_pending(WindowEntry& w) {
  if (w.in_flight || w.pending.empty()) return;
  // A page that left the application's origin gets nothing.
  if (!is_app_uri(webkit_web_view_get_uri(w.view))) {
    w.pending.clear();
    return;
  }
  std::string batch = "[";
  while (!w.pending.empty()) {
    std::string& next = w.pending.front();
    if (batch.size() > 1) {
      if (batch.size() + next.size() + 2 > kBatchBytes) break;
      batch += ',';
    }
    batch += next;
    w.pending.pop_front();
  }
  batch += ']';
  w.in_flight = true;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  // WebKit does not take the floating reference of the arguments: held here and
  // let go after the call, or every batch would stay in memory for good.
  GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&args));
  webkit_web_view_call_async_javascript_function(
      w.view, detail::kDeliverBody.data(), static_cast<gssize>(detail::kDeliverBody.size()),
      arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DeliveryCall> call(static_cast<DeliveryCall*>(data));
        GError* err = nullptr;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err)) {
          g_object_unref(value);
        }
        if (err) g_error_free(err);  // a page that was leaving: its events go with it
        GtkHostImpl* owner = call->queue->owner;
        if (owner) owner->delivered(call->label);
      },
      new DeliveryCall{queue_, w.spec.label});
  g_variant_unref(arguments);
}

void GtkHostImpl::delivered(const std::string& label) {
  if (auto* w = find(label)) {
    w->in_flight = false;
    send_pending(*w);
  }
}

void GtkHostImpl::call_listeners(const std::string& name, const std::string& payload) {
  std::vector<std::shared_ptr<std::function<void(std::string_view)>>> calls;
  {
    std::lock_guard g(listeners_lock_);
    auto it = listeners_.find(name);
    if (it == listeners_.end()) return;
    for (const auto& [id, fn] : it->second) calls.push_back(fn);
  }
  for (const auto& fn : calls) (*fn)(payload);
}

// GTK and WebKit signal handlers.
struct Callbacks {
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    WindowEvent event(w->spec.label, WindowEvent::Kind::CloseRequested);
    if (w->host->config_.on_window_event && !w->host->exiting_) w->host->config_.on_window_event(*w->host, event);
    return event.close_prevented() ? TRUE : FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->host->on_destroyed(w);
  }
  static void on_show(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->host->window_event(*w, WindowEvent::Kind::Shown);
  }
  static void on_hide(GtkWidget*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->host->window_event(*w, WindowEvent::Kind::Hidden);
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->host->window_event(*w, WindowEvent::Kind::Focused);
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->host->window_event(*w, WindowEvent::Kind::Unfocused);
    return FALSE;
  }
  // Without a window manager, a resize of a shown window can cross the display server's reports
  // of its earlier size, even some time after the resize; the toolkit then takes such a report as
  // the size the window got and keeps it. A window the user cannot resize has one right size, the
  // one it last asked for: while a few corrections are left (a window manager that holds another
  // size must not be fought for ever), a report of another size resizes the window itself again.
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    const std::pair<int, int> at{event->x, event->y};
    if (gtk_widget_get_mapped(widget)) w->moved_hidden.reset();
    const bool moved = w->placed_at && *w->placed_at != at;
    w->placed_at = at;
    if (moved) w->host->window_event(*w, WindowEvent::Kind::Moved);
    if (w->size_corrections <= 0 || gtk_window_get_resizable(GTK_WINDOW(widget))) return FALSE;
    const int width = w->spec.size.width, height = w->spec.size.height;
    if (event->width == width && event->height == height) return FALSE;
    --w->size_corrections;
    if (GdkWindow* window = gtk_widget_get_window(widget)) gdk_window_resize(window, width, height);
    return FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    if (event->changed_mask & (GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_MAXIMIZED)) w->host->raise_over_own_windows(*w);
    if (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      w->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
      w->host->window_event(*w, w->minimized ? WindowEvent::Kind::Minimized : WindowEvent::Kind::Restored);
    }
    return FALSE;
  }
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
    auto* w = static_cast<WindowEntry*>(data);
    w->host->handle_command(*w, value, reply);
    return TRUE;
  }
  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* host = static_cast<GtkHostImpl*>(data);
    std::optional<AssetResponse> found;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (is_app_uri(uri) && path && host->config_.assets) found = host->config_.assets(path);
    GBytes* bytes = found ? g_bytes_new(found->bytes.data(), found->bytes.size()) : g_bytes_new(nullptr, 0);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    if (found) {
      webkit_uri_scheme_response_set_status(response, 200, "OK");
      webkit_uri_scheme_response_set_content_type(response, found->mime.c_str());
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      if (!found->csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", found->csp.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    } else {
      webkit_uri_scheme_response_set_status(response, 404, "Not Found");
      webkit_uri_scheme_response_set_content_type(response, "text/plain");
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }
};

void GtkHostImpl::window_event(WindowEntry& w, WindowEvent::Kind kind) {
  if (!config_.on_window_event) return;
  WindowEvent event(w.spec.label, kind);
  config_.on_window_event(*this, event);
}

// Another window of the application went full screen, was maximized or came back from it: the
// windows that stay above the application's own are put on top again (for a window manager that
// restacks a window whose state changes above the utility windows of its application).
void GtkHostImpl::raise_over_own_windows(const WindowEntry& changed) {
  for (const auto& w : windows_) {
    if (w.get() == &changed || !w->spec.over_own_windows || !w->spec.always_on_top) continue;
    if (!gtk_widget_get_visible(w->window)) continue;
    gtk_window_set_keep_above(GTK_WINDOW(w->window), TRUE);
    if (GdkWindow* window = gtk_widget_get_window(w->window)) gdk_window_raise(window);
  }
}

void GtkHostImpl::ensure_context() {
  if (context_) return;
  // WebKit keeps the pages' local storage (the player's settings among it) in
  // its data folder, where its own processes write with the mask they started
  // with. The folders are WebKit's usual ones, named here so that they can be
  // closed to others before any of its processes starts.
  if (const char* program = g_get_prgname()) {
    char* data = g_build_filename(g_get_user_data_dir(), program, nullptr);
    char* cache = g_build_filename(g_get_user_cache_dir(), program, nullptr);
    for (const char* folder : {data, cache}) {
      if (auto made = detail::make_private_tree(folder); !made)
        log::warn("[SHELL] WebKit's folder {} could not be made private: {}", folder, made.error());
    }
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory", cache, nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    g_free(data);
    g_free(cache);
  } else {
    context_ = webkit_web_context_new();
  }
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), Callbacks::on_scheme, this, nullptr);
}

Result<> GtkHostImpl::create_window(const WindowSpec& spec) {
  if (!on_main_thread()) return std::unexpected(wrong_thread());
  if (spec.label.empty()) return std::unexpected(host_error(HostError::Kind::Platform, "a window needs a label"));
  if (find(spec.label))
    return std::unexpected(host_error(HostError::Kind::Platform, "a window labelled '" + spec.label + "' exists"));
  if (spec.url.find("://") != std::string::npos || spec.url.find(':') == 0)
    return std::unexpected(host_error(HostError::Kind::Platform, "a window's page must be an application path"));
  ensure_context();

  auto entry = std::make_unique<WindowEntry>();
  entry->spec = spec;
  entry->host = this;
  WindowEntry* w = entry.get();

  // The bridge: the host's script on application pages, commands through a handler with reply.
  w->content = webkit_user_content_manager_new();
  std::string allow = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  std::string source(detail::kIpcScript);
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(w->content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content, detail::kIpcHandlerName,
                                                                         nullptr);
  std::string signal = std::string("script-message-with-reply-received::") + detail::kIpcHandlerName;
  g_signal_connect(w->content, signal.c_str(), G_CALLBACK(Callbacks::on_ipc), w);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, spec.javascript ? TRUE : FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         w->content, "settings", settings, nullptr));
  g_object_unref(settings);

  GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w->window = GTK_WIDGET(window);
  gtk_window_set_title(window, spec.title.c_str());
  gtk_window_set_default_size(window, spec.size.width, spec.size.height);
  gtk_window_set_resizable(window, spec.resizable ? TRUE : FALSE);
  gtk_window_set_decorated(window, spec.decorations ? TRUE : FALSE);
  gtk_window_set_deletable(window, spec.closable ? TRUE : FALSE);
  gtk_window_set_keep_above(window, spec.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window, spec.always_on_bottom ? TRUE : FALSE);
  // A utility window belongs with the application's other windows: a window manager stacks it
  // above them, in their layer, so a main window gone full screen does not cover it.
  if (spec.over_own_windows) gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  if (spec.visible_on_all_workspaces) gtk_window_stick(window);
  gtk_window_set_skip_taskbar_hint(window, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_skip_pager_hint(window, spec.skip_taskbar ? TRUE : FALSE);
  gtk_window_set_accept_focus(window, spec.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window, spec.focus && spec.focusable ? TRUE : FALSE);
  if (spec.min_size || spec.max_size) {
    GdkGeometry geometry{};
    int mask = 0;
    if (spec.min_size) {
      geometry.min_width = spec.min_size->width;
      geometry.min_height = spec.min_size->height;
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (spec.max_size) {
      geometry.max_width = spec.max_size->width;
      geometry.max_height = spec.max_size->height;
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(mask));
  }
  if (spec.position) {
    gtk_window_move(window, spec.position->x, spec.position->y);
  } else if (spec.center) {
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  }
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(w->window);
    if (gdk_screen_is_composited(screen)) {
      if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w->window, visual);
      gtk_widget_set_app_paintable(w->window, TRUE);
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    } else {
      // Without a compositor nothing shows through: the clear parts of the page
      // would be solid black. A dark panel under the page keeps its light text
      // readable and the window's edges visible.
      GdkRGBA panel{18.0 / 255, 20.0 / 255, 28.0 / 255, 1.0};
      webkit_web_view_set_background_color(w->view, &panel);
      KLOG_INFO("[SHELL] no compositor: window '{}' is drawn on an opaque panel", spec.label);
    }
  }
  if (!spec.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(w->view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(window, "delete-event", G_CALLBACK(Callbacks::on_delete), w);
  g_signal_connect(window, "destroy", G_CALLBACK(Callbacks::on_destroy), w);
  g_signal_connect(window, "show", G_CALLBACK(Callbacks::on_show), w);
  g_signal_connect(window, "hide", G_CALLBACK(Callbacks::on_hide), w);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(Callbacks::on_focus_in), w);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(Callbacks::on_focus_out), w);
  g_signal_connect(window, "window-state-event", G_CALLBACK(Callbacks::on_state), w);
  g_signal_connect(window, "configure-event", G_CALLBACK(Callbacks::on_configure), w);

  windows_.push_back(std::move(entry));
  webkit_web_view_load_uri(w->view, app_url(spec.url).c_str());
  if (spec.maximized) gtk_window_maximize(window);
  if (spec.fullscreen) gtk_window_fullscreen(window);
  if (spec.visible) {
    if (spec.focus) {
      gtk_window_present(window);
    } else {
      gtk_widget_show(w->window);
    }
  }
  return {};
}

void GtkHostImpl::on_destroyed(WindowEntry* w) {
  g_signal_handlers_disconnect_by_data(w->window, w);
  g_signal_handlers_disconnect_by_data(w->content, w);
  g_object_unref(w->content);
  std::string label = w->spec.label;
  std::unique_ptr<WindowEntry> gone;
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (it->get() == w) {
      gone = std::move(*it);
      windows_.erase(it);
      break;
    }
  }
  if (config_.on_window_event) {
    WindowEvent event(label, WindowEvent::Kind::Destroyed);
    config_.on_window_event(*this, event);
  }
  if (windows_.empty() && running_ && !exiting_) request_exit(std::nullopt);
}

void GtkHostImpl::destroy_all_windows() {
  while (!windows_.empty()) gtk_widget_destroy(windows_.back()->window);
}

void GtkHostImpl::request_exit(std::optional<int> code) {
  if (!running_ || exiting_) return;
  RunEvent event(RunEvent::Kind::ExitRequested, code);
  if (config_.on_run_event) config_.on_run_event(*this, event);
  if (event.exit_prevented()) return;
  exit_status_ = code.value_or(0);
  exiting_ = true;
  destroy_all_windows();
  g_main_loop_quit(loop_);
}

void GtkHostImpl::handle_command(WindowEntry& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  Reply answer(std::make_shared<WebkitReplySink>(queue_, reply, jsc_value_get_context(value)));
  if (!is_app_uri(webkit_web_view_get_uri(w.view))) {
    answer.reject_message("commands are accepted only from the application's pages");
    return;
  }
  std::string name, payload;
  bool ok = jsc_value_is_object(value);
  if (ok) {
    JSCValue* n = jsc_value_object_get_property(value, "name");
    JSCValue* p = jsc_value_object_get_property(value, "payload");
    ok = jsc_value_is_string(n) && jsc_value_is_string(p);
    if (ok) {
      char* ns = jsc_value_to_string(n);
      char* ps = jsc_value_to_string(p);
      name = ns;
      payload = ps;
      g_free(ns);
      g_free(ps);
    }
    g_object_unref(n);
    g_object_unref(p);
  }
  if (!ok || name.empty()) {
    answer.reject_message("a command needs a name and a payload text");
    return;
  }
  if (!config_.on_command) {
    answer.reject_message("no command handler");
    return;
  }
  config_.on_command(Invocation{w.spec.label, std::move(name), std::move(payload), std::move(answer)});
}

int GtkHostImpl::run(HostConfig config) {
  if (ran_) {
    log::error("[SHELL] a host runs once");
    return kSetupFailedStatus;
  }
  ran_ = true;
  config_ = std::move(config);
  if (!gtk_init_check(nullptr, nullptr)) {
    log::error("[SHELL] cannot start the toolkit: no display");
    std::fprintf(stderr, "cannot start the toolkit: no display\n");
    return kSetupFailedStatus;
  }
  running_thread_ = std::this_thread::get_id();
  loop_ = g_main_loop_new(nullptr, FALSE);
  running_ = true;
  {
    std::lock_guard g(queue_->lock);
    queue_->owner = this;
  }

#ifdef KAVREL_TEST_CONTROL
  std::unique_ptr<detail::ControlServer> control;
  if (const char* path = std::getenv(detail::kTestControlEnv); path && *path)
    control = detail::start_control_server(path, *this);
#endif

  // Start-up windows, then the set-up hook, then the ready event.
  int status = 0;
  bool started = true;
  for (const auto& spec : config_.windows) {
    if (!spec.create_at_start) continue;
    if (auto made = create_window(spec); !made) {
      log::error("Failed to setup app: {}", made.error().message);
      std::fprintf(stderr, "Failed to setup app: %s\n", made.error().message.c_str());
      started = false;
      status = kSetupFailedStatus;
      break;
    }
  }
  if (started) {
    if (config_.setup) config_.setup(*this);
    RunEvent ready(RunEvent::Kind::Ready);
    if (config_.on_run_event) config_.on_run_event(*this, ready);
    wake(queue_);
    if (!exiting_) g_main_loop_run(loop_);
    status = exit_status_;
  }

  running_ = false;
  exiting_ = true;
  destroy_all_windows();
  {
    std::lock_guard g(queue_->lock);
    queue_->accepting = false;
    queue_->owner = nullptr;
    queue_->wake_pending = false;
  }
  if (started) {
    RunEvent ended(RunEvent::Kind::Exit, status);
    if (config_.on_run_event) config_.on_run_event(*this, ended);
  }
#ifdef KAVREL_TEST_CONTROL
  control.reset();
#endif
  // Let the toolkit finish what the closed windows left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  {
    std::lock_guard g(queue_->lock);
    queue_->items.clear();
  }
  g_main_loop_unref(loop_);
  loop_ = nullptr;
  return status;
}

#ifdef KAVREL_TEST_CONTROL
struct ControlCall {
  std::function<void(bool, std::string)> done;
};

void GtkHostImpl::eval(const std::string& label, const std::string& body,
                       std::function<void(bool, std::string)> done) {
  auto* w = find(label);
  if (!w) return done(false, "no window labelled '" + label + "'");
  auto* call = new ControlCall{std::move(done)};
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ControlCall> call(static_cast<ControlCall*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!value) {
          std::string message = err ? err->message : "script failed";
          if (err) g_error_free(err);
          return call->done(false, message);
        }
        std::string json = "null";
        if (!jsc_value_is_undefined(value)) {
          if (char* text = jsc_value_to_json(value, 0)) {
            json = text;
            g_free(text);
          }
        }
        g_object_unref(value);
        call->done(true, json);
      },
      call);
}

void GtkHostImpl::snapshot(const std::string& label, std::function<void(bool, std::string)> done) {
  auto* w = find(label);
  if (!w) return done(false, "no window labelled '" + label + "'");
  auto* call = new ControlCall{std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ControlCall> call(static_cast<ControlCall*>(data));
        GError* err = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
        if (!surface) {
          std::string message = err ? err->message : "snapshot failed";
          if (err) g_error_free(err);
          return call->done(false, message);
        }
        std::string png;
        cairo_status_t status = cairo_surface_write_to_png_stream(
            surface,
            [](void* closure, const unsigned char* data, unsigned int length) {
              static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
              return CAIRO_STATUS_SUCCESS;
            },
            &png);
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) return call->done(false, cairo_status_to_string(status));
        call->done(true, std::move(png));
      },
      call);
}
#endif

}  // namespace

std::unique_ptr<Host> make_gtk_host() { return std::make_unique<GtkHostImpl>(); }

}  // namespace kavrel::platform::shell
