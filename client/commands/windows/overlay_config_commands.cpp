/*
 * Answers requests to read and change the overlay configuration, the position lock and the studio
 * presets, and to move a studio bundle through a file the user picks. A command takes its own
 * reference to the installed context and answers with an error text when a piece it needs is
 * absent. Changes go to the config or the presets store first, then out to the windows as an
 * event, and studio changes also schedule a push. Configuration writes and their events share the
 * config's publish lock; the bundle commands hold no lock while they wait for the dialog.
 */
#include "client/commands/windows/overlay_config_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/auth/account_tokens.h"
#include "core/contract/events.h"
#include "core/log/log.h"
#include "core/runtime/oneshot.h"
#include "core/text/utf8.h"

namespace kavrel::commands::overlay_config {

namespace stdfs = std::filesystem;
namespace ov = client::overlay;

namespace {

constexpr const char* kService = "overlay configuration";
constexpr const char* kMainOnly = "bundle commands are only available to the main window";
constexpr const char* kConfigChanged = events::kOverlayConfigChanged;
constexpr const char* kPresetsChanged = events::kStudioPresetsChanged;

// The mutex guards only the pointer. The context behind it is const and is replaced whole, never
// edited in place.
struct Slot {
  std::mutex m;
  std::shared_ptr<const OverlayConfigContext> context;
};
Slot& slot() {
  static Slot s;
  return s;
}
// Hands out a counted reference, so a command suspended in the file dialog keeps its context alive
// even when clear_context or a second install_context runs meanwhile.
std::shared_ptr<const OverlayConfigContext> context() {
  auto& s = slot();
  std::lock_guard lock(s.m);
  return s.context;
}

bool usable(const std::shared_ptr<const OverlayConfigContext>& ctx) { return ctx && ctx->studio.config; }
// Changing the presets needs all of these. overlay_config_set needs just the config and skips the
// push when this is false; studio_presets_get needs just the store.
bool studio_usable(const std::shared_ptr<const OverlayConfigContext>& ctx) {
  return usable(ctx) && ctx->studio.store && ctx->studio.tokens && ctx->studio.runtime;
}

std::string errno_text(int e) { return std::generic_category().message(e); }

// Reads at most `limit` + 1 bytes, so that a file that grew past the limit is noticed.
std::expected<std::string, std::string> read_bounded(const stdfs::path& path, std::size_t limit) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_CLOEXEC keeps the
  // descriptor out of programs the process starts.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(errno_text(errno));
  struct stat st{};
  // The type is checked on the open descriptor and not on the path, so the file checked is the
  // file read even if the path is replaced in between.
  const bool stat_ok = ::fstat(fd, &st) == 0;
  if (!stat_ok || !S_ISREG(st.st_mode)) {
    // errno is copied before close, which may overwrite it. A directory gives EISDIR, another
    // non-regular file such as a FIFO gives EINVAL.
    const int e = !stat_ok ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(errno_text(e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(errno_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The test follows a whole chunk, so the result can pass the limit by up to 65536 bytes: with
    // a limit of 1048576, sixteen full reads only reach it and a seventeenth may bring 1114112.
    // The text is cut there without an error, so the caller must compare the size itself.
    if (out.size() > limit) break;
  }
  ::close(fd);
  return out;
}

// The user's choice in the command's file dialog (none: cancelled).
boost::asio::awaitable<std::optional<stdfs::path>> ask_for_file(const FileChooser& choose,
                                                                 platform::shell::FileRequest request) {
  // `choose` is held by reference across the wait; both callers keep the context that owns it in
  // their own coroutine frame until this returns.
  auto channel = runtime::oneshot<std::optional<stdfs::path>>();
  // std::function needs a copyable callable, so the sender sits behind a shared pointer that the
  // callback can copy.
  auto sender = std::make_shared<decltype(channel.first)>(std::move(channel.first));
  choose(std::move(request), [sender](std::optional<stdfs::path> chosen) { (void)sender->send(std::move(chosen)); });
  auto wait = channel.second.recv();
  auto received = co_await std::move(wait);
  // A failed receive brought no choice and counts as a cancelled dialog.
  if (!received) co_return std::nullopt;
  co_return std::move(*received);
}

// The filter only guides the dialog, so both bundle commands still run the user's choice through
// bundle_path.
platform::shell::FileRequest bundle_request(platform::shell::FileMode mode, std::string title,
                                            std::string suggested) {
  platform::shell::FileRequest r;
  r.title = std::move(title);
  r.mode = mode;
  r.filters = {platform::shell::FileFilter{"Studio bundle", {"json"}}};
  r.suggested_name = std::move(suggested);
  return r;
}

// A change the overlay shows but its settings file did not take (the page words it).
std::string not_saved_text(std::string_view reason) { return fmt::format("Overlay settings not saved: {}", reason); }

std::string text_at(const json::Value& doc, const char* pointer) {
  const auto p = nlohmann::json::json_pointer(pointer);
  if (doc.contains(p) && doc.at(p).is_string()) return doc.at(p).get<std::string>();
  return "?";
}

}  // namespace

void install_context(OverlayConfigContext ctx) {
  auto& s = slot();
  std::lock_guard lock(s.m);
  s.context = std::make_shared<const OverlayConfigContext>(std::move(ctx));
}

void clear_context() {
  auto& s = slot();
  std::lock_guard lock(s.m);
  s.context.reset();
}

// The returned chooser shares ownership of the dialogs, and the posted task takes its own share,
// so they outlive the wait for the main thread. With no way to post or no dialogs it answers none
// at once, on the calling thread.
FileChooser dialog_chooser(std::function<void(std::function<void()>)> post_to_main,
                           std::shared_ptr<platform::shell::Dialogs> dialogs) {
  return [post = std::move(post_to_main), dialogs](platform::shell::FileRequest request,
                                                   std::function<void(std::optional<stdfs::path>)> done) {
    if (!post || !dialogs) {
      done(std::nullopt);
      return;
    }
    post([dialogs, request = std::move(request), done = std::move(done)] {
      auto chosen = dialogs->choose_files(request);
      // An error and an empty choice both end as none, which the commands report as cancelled. Of
      // several chosen files only the first counts.
      if (!chosen || chosen->empty()) {
        done(std::nullopt);
        return;
      }
      done(chosen->front());
    });
  };
}

std::expected<stdfs::path, std::string> bundle_path(std::string_view text) {
  if (text.empty() || text.front() != '/') return std::unexpected(std::string("bundle path must be absolute"));
  const stdfs::path path{std::string(text)};
  std::string last;
  bool found = false;
  // Walks back to the last part that names something, passing over the empty part after a trailing
  // slash and any "." part: "/a/b.json/." is judged by "b.json".
  for (auto it = path.end(); it != path.begin();) {
    --it;
    const std::string part = it->string();
    if (part.empty() || part == ".") continue;
    last = part;
    found = true;
    break;
  }
  const auto fail = [] { return std::unexpected(std::string("bundle path must end in .json")); };
  if (!found || last == "/" || last == "..") return fail();
  const auto dot = last.rfind('.');
  // The last dot decides, so "a.b.json" passes. A dot at position 0 means there is no name before
  // the extension, so a bare ".json" is refused.
  if (dot == std::string::npos || dot == 0) return fail();
  const std::string ext = last.substr(dot + 1);
  if (ext.size() != 4) return fail();
  // Folds only ASCII capitals, so "x.JSON" passes whatever the locale. The length test above keeps
  // the index inside both strings.
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = ext[i] >= 'A' && ext[i] <= 'Z' ? static_cast<char>(ext[i] - 'A' + 'a') : ext[i];
    if (c != "json"[i]) return fail();
  }
  return path;
}

std::string config_summary(const json::Value& doc) {
  // These defaults stand for values that are missing or of the wrong type: a document that is not
  // an object gives "mode=? font=0 opacity=-1.00 textMode=? studio=-".
  std::string mode = "?";
  std::string font = "0";
  double opacity = -1;
  std::string text_mode = "?";
  std::string studio = "-";
  if (doc.is_object()) {
    if (auto m = doc.find("mode"); m != doc.end() && m->is_string()) mode = m->get<std::string>();
    const auto fp = nlohmann::json::json_pointer("/appearance/fontSize");
    if (doc.contains(fp) && doc.at(fp).is_number()) font = doc.at(fp).dump();
    const auto op = nlohmann::json::json_pointer("/appearance/backgroundOpacity");
    if (doc.contains(op) && doc.at(op).is_number()) opacity = doc.at(op).get<double>();
    text_mode = text_at(doc, "/appearance/textDisplayMode");
    if (auto s = doc.find("studio"); s != doc.end()) {
      // "-" means there is no studio entry; "?" means there is one, but without a text theme.
      studio = "?";
      if (s->is_object())
        if (auto t = s->find("theme"); t != s->end() && t->is_string()) studio = t->get<std::string>();
    }
  }
  return fmt::format("mode={} font={} opacity={:.2f} textMode={} studio={}", mode, font, opacity, text_mode, studio);
}

boost::asio::awaitable<Outcome> overlay_config_get(Call& call) {
  auto ctx = context();
  if (!usable(ctx)) co_return std::unexpected(not_available_text(call.command(), kService));
  auto doc = ctx->studio.config->get();
  co_return doc ? doc->dump() : std::string("null");
}

boost::asio::awaitable<Outcome> overlay_config_set(Call& call) {
  auto config = call.arg<json::Value>("config");
  if (!config) co_return std::unexpected(std::move(config.error()));
  auto ctx = context();
  if (!usable(ctx)) co_return std::unexpected(not_available_text(call.command(), kService));
  KLOG_INFO("[OVERLAY-CONFIG] set: {}", config_summary(*config));
  bool studio_changed = false;
  std::optional<std::string> not_saved;
  {
    // Storing and publishing under one lock keeps the events in the order of the writes; otherwise
    // two concurrent calls could leave the windows showing the older document. The block contains
    // no co_await, so the lock is not held across a suspension.
    std::lock_guard publish(ctx->studio.config->publish_lock());
    json::Value stored;
    studio_changed = ctx->studio.config->set(std::move(*config), stored, &not_saved);
    ov::publish_document(ctx->studio.publisher, stored);
  }
  // The push and the event above go ahead even when the settings file was not written; the error
  // reply comes last and reports only the failed save.
  if (studio_changed && studio_usable(ctx)) ov::schedule_push(ctx->studio);
  if (not_saved) co_return std::unexpected(not_saved_text(*not_saved));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> overlay_lock_set(Call& call) {
  auto locked = call.arg<bool>("locked");
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  auto ctx = context();
  if (!usable(ctx)) co_return std::unexpected(not_available_text(call.command(), kService));
  std::expected<void, std::string> written;
  {
    std::lock_guard publish(ctx->studio.config->publish_lock());
    written = ctx->studio.config->set_locked(*locked);
    // The click-through follows the requested state even when the write failed, and it changes
    // under the publish lock so that window, config and snapshot agree when calls overlap.
    if (ctx->apply_click_through)
      ctx->apply_click_through(*locked);
    else
      KLOG_WARN("[OVERLAY-CONFIG] click-through not applied: the overlay window service is not available");
    ov::emit_snapshot(ctx->studio.publisher, *ctx->studio.config);
  }
  if (!written) co_return std::unexpected(not_saved_text(written.error()));
  co_return reply_null();
}

boost::asio::awaitable<Outcome> studio_presets_get(Call& call) {
  auto ctx = context();
  if (!ctx || !ctx->studio.store) co_return std::unexpected(not_available_text(call.command(), kService));
  co_return ctx->studio.store->presets().dump();
}

boost::asio::awaitable<Outcome> studio_presets_set(Call& call) {
  auto presets = call.arg<json::Value>("presets");
  if (!presets) co_return std::unexpected(std::move(presets.error()));
  if (!presets->is_array()) co_return std::unexpected(std::string("presets must be an array"));
  auto ctx = context();
  if (!studio_usable(ctx)) co_return std::unexpected(not_available_text(call.command(), kService));
  // With no session the owner stays empty, and the store is told so.
  std::optional<std::string> owner;
  if (auto session = ctx->studio.tokens->get_session()) owner = session->user_id;
  // A false result means no event and no push, yet the command still answers null. The event text
  // is read back from the store, since the argument has been moved away.
  if (ctx->studio.store->write_presets_by(owner, std::move(*presets))) {
    if (ctx->studio.publisher.emit_all) {
      if (auto sent = ctx->studio.publisher.emit_all(kPresetsChanged, ctx->studio.store->presets().dump()); !sent)
        KLOG_WARN("Failed to emit '{}': {}", kPresetsChanged, sent.error());
    }
    ov::schedule_push(ctx->studio);
  }
  co_return reply_null();
}

boost::asio::awaitable<Outcome> studio_bundle_write(Call& call) {
  if (call.window_label() != "main") co_return std::unexpected(std::string(kMainOnly));
  auto suggested = call.optional_arg<std::string>("path");
  if (!suggested) co_return std::unexpected(std::move(suggested.error()));
  auto contents = call.arg<std::string>("contents");
  if (!contents) co_return std::unexpected(std::move(contents.error()));
  // The limit is inclusive: 1048576 bytes pass, 1048577 do not. Checking here spares the user a
  // dialog for a bundle that would be refused.
  if (contents->size() > kMaxBundleBytes) co_return std::unexpected(std::string("bundle too large"));
  auto ctx = context();
  if (!ctx || !ctx->choose_file) co_return std::unexpected(not_available_text(call.command(), "file dialog"));

  // Only the page's file name is used, as the dialog's suggestion.
  std::string name = "studio-bundle.json";
  // A suggestion that fails the check is ignored without an error and the default name stays;
  // "/tmp/set.json" offers "set.json".
  if (*suggested)
    if (auto checked = bundle_path(**suggested)) name = checked->filename().string();
  auto chosen = co_await ask_for_file(ctx->choose_file,
                                      bundle_request(platform::shell::FileMode::save, "Export studio bundle", name));
  if (!chosen) co_return std::unexpected(std::string("bundle export cancelled"));
  // The user's choice must pass the same check; a name typed without the extension is an error,
  // and no extension is added.
  auto path = bundle_path(chosen->string());
  if (!path) co_return std::unexpected(std::move(path.error()));
  if (auto written = ov::write_whole_file(*path, *contents, false, 0644); !written)
    co_return std::unexpected("write failed: " + written.error());
  KLOG_INFO("[STUDIO] bundle exported to {}", path->string());
  co_return reply_null();
}

boost::asio::awaitable<Outcome> studio_bundle_read(Call& call) {
  if (call.window_label() != "main") co_return std::unexpected(std::string(kMainOnly));
  auto ctx = context();
  if (!ctx || !ctx->choose_file) co_return std::unexpected(not_available_text(call.command(), "file dialog"));
  auto chosen =
      co_await ask_for_file(ctx->choose_file, bundle_request(platform::shell::FileMode::open, "Import studio bundle", ""));
  if (!chosen) co_return std::unexpected(std::string("bundle import cancelled"));
  auto path = bundle_path(chosen->string());
  if (!path) co_return std::unexpected(std::move(path.error()));
  std::error_code ec;
  // Turns away a large file before its contents are loaded. The file may still grow before the
  // read, so the size is tested again on the bytes received.
  const auto size = stdfs::file_size(*path, ec);
  if (ec) co_return std::unexpected("read failed: " + ec.message());
  if (size > kMaxBundleBytes) co_return std::unexpected(std::string("bundle too large"));
  auto text = read_bounded(*path, kMaxBundleBytes);
  if (!text) co_return std::unexpected("read failed: " + text.error());
  if (text->size() > kMaxBundleBytes) co_return std::unexpected(std::string("bundle too large"));
  // The reply is a JSON string, which must be valid Unicode, so other bytes are refused and not
  // replaced.
  if (!kavrel::text::is_valid_utf8(*text)) co_return std::unexpected(std::string("read failed: stream did not contain valid UTF-8"));
  co_return json_string(*text);
}

}  // namespace kavrel::commands::overlay_config
