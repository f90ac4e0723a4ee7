/*
 * Gives a pipeline access to the engine's hotwords: loading them for a language, prompt words,
 * refreshes after a reload, the user's vocabulary and a corrector for recognised text.
 * EngineHotwords passes loading and caching on to the shared lifecycle. The vocabulary and the
 * corrector need the hotword manager, which may appear later, so they look it up through one
 * shared ManagerView at each use. Without a lifecycle, loading reports an error and the other
 * calls give empty results or do nothing.
 */
#include "engine/pipeline/core/hotword_ports.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/runtime.h"
#include "engine/host/event_sink.h"
#include "engine/hotword/lifecycle.h"
#include "engine/hotword/post_corrector.h"
#include "engine/pipeline/results/text_cleanup.h"

namespace kavrel::pipeline {
namespace {

// The engine's manager once the slot holds one. The slot is filled at most once and never
// emptied, so the first manager seen is kept; a slot that is busy (an initialisation in
// progress) answers none for now rather than making a result wait.
class ManagerView {
 public:
  explicit ManagerView(std::shared_ptr<hotword::HotwordManagerSlot> slot) : slot_(std::move(slot)) {}

  std::shared_ptr<hotword::HotwordManager> get() const {
    std::lock_guard lock(mutex_);
    if (manager_ || !slot_) return manager_;
    // try_lock never waits. If the slot is busy or still empty, manager_ stays null and the next
    // call tries again; once it is found, the slot is not touched any more.
    if (auto held = slot_->try_lock()) manager_ = **held;
    return manager_;
  }

 private:
  std::shared_ptr<hotword::HotwordManagerSlot> slot_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<hotword::HotwordManager> manager_;
};

// The result loop's display-form corrector. It binds to the manager when one appears; its
// snapshot follows the manager's fingerprint, so the clean-up rebuilds the mappings when the
// hotword set changed.
class DisplayFormCorrector final : public results::HotwordCorrector {
 public:
  explicit DisplayFormCorrector(std::shared_ptr<const ManagerView> view) : view_(std::move(view)) {}

  // The token is compared by identity: while manager and fingerprint stay the same, the same
  // pointer comes back. If the fingerprint goes from 7 to 8, a new object is made, and its address
  // differs from the old one for as long as the caller still holds that. The token fields have no
  // lock, so calls must not overlap.
  std::shared_ptr<const void> snapshot() const override {
    const auto manager = view_->get();
    if (!manager) return nullptr;
    const std::uint64_t fingerprint = manager->fingerprint();
    if (!token_ || manager != token_manager_ || fingerprint != token_fingerprint_) {
      token_ = std::make_shared<const std::uint64_t>(fingerprint);
      token_manager_ = manager;
      token_fingerprint_ = fingerprint;
    }
    return token_;
  }

  void rebuild() override {
    const auto manager = view_->get();
    if (!manager) return;
    // A new PostCorrector is built only for a manager not yet bound; otherwise the existing one
    // just reloads its mappings. With no manager around, the earlier state stays.
    if (!corrector_ || bound_ != manager) {
      corrector_.emplace(manager);
      bound_ = manager;
    }
    corrector_->rebuild();
  }

  results::Corrected apply(std::string_view text, std::string_view language) const override {
    // Until a rebuild has found a manager, text passes through unchanged with a count of 0.
    if (!corrector_) return {std::string(text), 0};
    auto [corrected, count] = corrector_->correct(text, language);
    return {std::move(corrected), count};
  }

  std::size_t rules() const { return corrector_ ? corrector_->mappings().size() : 0; }

 private:
  std::shared_ptr<const ManagerView> view_;
  std::optional<hotword::PostCorrector> corrector_;
  std::shared_ptr<hotword::HotwordManager> bound_;
  mutable std::shared_ptr<const void> token_;
  mutable std::shared_ptr<hotword::HotwordManager> token_manager_;
  mutable std::uint64_t token_fingerprint_ = 0;
};

// The entry is taken by value so that its strings can be moved out instead of copied.
VocabularyEntry vocabulary_entry(hotword::HotwordEntry entry) {
  VocabularyEntry out;
  out.phrase = std::move(entry.phrase);
  out.languages = std::move(entry.languages);
  out.translations.assign(std::make_move_iterator(entry.translations.begin()),
                          std::make_move_iterator(entry.translations.end()));
  // The entry's table has no order of its own: list the translations by language code.
  std::ranges::sort(out.translations);
  return out;
}

class EngineHotwords final : public EngineHotwordPorts {
 public:
  // A missing sink is replaced by an inert one, because load_for_language dereferences events_
  // without a check.
  EngineHotwords(std::shared_ptr<hotword::HotwordLifecycle> lifecycle, runtime::Runtime& rt,
                 std::shared_ptr<host::EventSink> events)
      : lifecycle_(std::move(lifecycle)),
        rt_(rt),
        events_(events ? std::move(events) : std::make_shared<host::InertEventSink>()),
        view_(std::make_shared<const ManagerView>(lifecycle_ ? lifecycle_->slot() : nullptr)) {}

  // Blocks the caller until the load is done. There are two layers of failure: the task itself did
  // not complete, or it completed and the load reported an error. Success can still carry a null
  // pointer, which means nothing is cached for the language.
  std::expected<std::shared_ptr<const std::string>, std::string> load_for_language(
      std::string_view language) override {
    if (!lifecycle_) return std::unexpected(std::string("HotwordManager not initialized"));
    // The load's own steps run on this thread; the export goes to the runtime's blocking pool.
    auto done = rt_.block_on_here(lifecycle_->load_for_language(std::string(language), rt_, *events_));
    if (!done) return std::unexpected("Task join error: " + done.error().message);
    if (!*done) return std::unexpected(std::move(done->error()));
    auto cached = lifecycle_->cached_hotwords(language);
    return cached ? std::move(*cached) : std::shared_ptr<const std::string>{};
  }

  std::shared_ptr<const std::string> prompt_words(std::string_view language) const override {
    return lifecycle_ ? lifecycle_->cached_prompt_words(language) : nullptr;
  }

  void follow_reloads(std::weak_ptr<const void> owner, std::function<void()> refresh) override {
    if (!lifecycle_) return;
    // The owner is held weakly, so following reloads does not keep it alive; once it is gone, a
    // reload does nothing here.
    lifecycle_->follow_reloads(owner, [&rt = rt_, owner, refresh = std::move(refresh)](
                                          host::EventSink&) -> boost::asio::awaitable<void> {
      if (owner.expired()) co_return;
      // The refresh runs on the blocking pool, so it does not hold up the thread that drives this
      // coroutine. Capturing by reference works because the coroutine waits for the work to end.
      // The returned true merely gives run_blocking a value.
      auto done = co_await runtime::run_blocking(rt, [&refresh] {
        refresh();
        return true;
      });
      if (!done) KLOG_WARN("[HOTWORD] The recognizers' hotwords were not refreshed after a reload");
    });
  }

  std::vector<VocabularyEntry> user_vocabulary() const override {
    const auto manager = view_->get();
    // An empty list can also mean that the manager is not available yet, for instance while the
    // slot is busy.
    if (!manager) return {};
    std::vector<VocabularyEntry> out;
    for (auto& entry : manager->user_vocabulary()) out.push_back(vocabulary_entry(std::move(entry)));
    return out;
  }

  std::pair<std::shared_ptr<results::HotwordCorrector>, std::size_t> make_corrector() const override {
    auto corrector = std::make_shared<DisplayFormCorrector>(view_);
    // Rebuilt at once so that the count describes the current hotwords. Without a manager the
    // count is 0, and the corrector can still bind at a later rebuild.
    corrector->rebuild();
    const std::size_t rules = corrector->rules();
    return {std::move(corrector), rules};
  }

 private:
  // Must be declared before view_: members are initialised in declaration order, and view_ takes
  // its slot from lifecycle_.
  std::shared_ptr<hotword::HotwordLifecycle> lifecycle_;
  // Held by reference here and in the reload callback, so the runtime has to outlive both.
  runtime::Runtime& rt_;
  std::shared_ptr<host::EventSink> events_;
  std::shared_ptr<const ManagerView> view_;
};

}  // namespace

std::shared_ptr<EngineHotwordPorts> engine_hotword_ports(std::shared_ptr<hotword::HotwordLifecycle> lifecycle,
                                                         runtime::Runtime& rt,
                                                         std::shared_ptr<host::EventSink> events) {
  return std::make_shared<EngineHotwords>(std::move(lifecycle), rt, std::move(events));
}

}  // namespace kavrel::pipeline
