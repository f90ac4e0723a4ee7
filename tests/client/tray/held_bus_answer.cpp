// Preloaded into the tray's bus test: holds the answer to the first session
// bus request that the AppIndicator library makes itself for half a second,
// as a loaded machine sometimes does. The library's watch of the tray host's
// name then answers first, and the first item cannot register with the host.

#include <dlfcn.h>
#include <gio/gio.h>

namespace {

struct Held {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source;
  GAsyncResult* result;
};

gboolean deliver(gpointer p) {
  auto* held = static_cast<Held*>(p);
  held->callback(held->source, held->result, held->data);
  g_object_unref(held->result);
  delete held;
  return G_SOURCE_REMOVE;
}

void hold(GObject* source, GAsyncResult* result, gpointer p) {
  auto* held = static_cast<Held*>(p);
  held->source = source;
  held->result = G_ASYNC_RESULT(g_object_ref(result));
  g_timeout_add(500, &deliver, held);
}

bool from_the_tray_library(void* caller) {
  Dl_info info{};
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         g_strrstr(info.dli_fname, "libayatana-appindicator") != nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void g_bus_get(GBusType type, GCancellable* cancellable,
                                                                 GAsyncReadyCallback callback, gpointer data) {
  using BusGet = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<BusGet>(dlsym(RTLD_NEXT, "g_bus_get"));
  static bool held_once = false;
  if (held_once || !from_the_tray_library(__builtin_return_address(0))) {
    real(type, cancellable, callback, data);
    return;
  }
  held_once = true;
  real(type, cancellable, &hold, new Held{callback, data, nullptr, nullptr});
}
