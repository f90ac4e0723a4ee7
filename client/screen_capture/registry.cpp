/*
 * Hands screen-capture state between threads through separately locked slots. A confirmed
 * selection area is given out once by take_confirmed_area, while its pixels stay for confirmed
 * until release_confirmed, a new confirm or a new selection. An armed display is used up by the
 * next session_started, or by session when a request for an id not yet live comes first. Capture
 * sources are built before the live lock is taken, so building one does not hold up other
 * sessions.
 */
#include "client/screen_capture/registry.h"

#include <algorithm>

namespace kavrel::client::screen_capture {

namespace {

class EmptySource final : public CaptureSource {
 public:
  std::vector<ScreenRect> rects() override { return {}; }
  std::uint8_t capture(const ScreenRect&, std::vector<std::uint8_t>&) override { return kCaptureFailed; }
  std::optional<WindowDescription> window() override { return std::nullopt; }
  void reset() override {}
};

}  // namespace

std::unique_ptr<CaptureSource> empty_source(const HostDisplay&) { return std::make_unique<EmptySource>(); }

// Does not lock `m` itself, so the caller must hold it. The test is on capacity, not size: an
// empty vector that still has memory counts as a filled slot, and the kept pixels are then freed.
void LiveSession::discard_kept() {
  if (!kept) return;
  if (spare.capacity() == 0) spare = std::move(kept->pixels);
  kept.reset();
}

ScreenCapture::ScreenCapture(SourceFactory sources, Clock now)
    : sources_(sources ? std::move(sources) : SourceFactory(empty_source)),
      now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })) {}

void ScreenCapture::open_selection(FrozenFrame frame) {
  auto held = std::make_shared<const FrozenFrame>(std::move(frame));
  std::shared_ptr<const FrozenFrame> previous;
  {
    std::lock_guard lock(selection_m_);
    previous = std::exchange(selection_, std::move(held));
  }
  std::optional<Confirmed> dropped;
  {
    std::lock_guard lock(confirmed_m_);
    dropped = std::exchange(confirmed_, std::nullopt);
  }
  // `previous` and `dropped` are released here, outside the locks.
}

std::shared_ptr<const FrozenFrame> ScreenCapture::close_selection(std::string_view selection_id) {
  std::lock_guard lock(selection_m_);
  if (!selection_ || selection_->selection_id != selection_id) return nullptr;
  return std::exchange(selection_, nullptr);
}

std::shared_ptr<const FrozenFrame> ScreenCapture::open_frame() const {
  std::lock_guard lock(selection_m_);
  return selection_;
}

void ScreenCapture::confirm(const FrozenFrame& frame, std::size_t monitor_index, const ScreenRect& area) {
  std::optional<Confirmed> cut = Confirmed::of(frame, monitor_index, area);
  if (cut) cut->confirmed_at = now_();
  std::lock_guard lock(confirmed_m_);
  confirmed_ = std::move(cut);
}

std::optional<ConfirmedArea> ScreenCapture::take_confirmed_area() {
  std::lock_guard lock(confirmed_m_);
  if (!confirmed_) return std::nullopt;
  // The age test comes before the taken flag, so an old cut is freed even if its area was handed
  // out. A cut confirmed at 100 s is still good at exactly 130 s and dropped at anything later.
  if (now_() - confirmed_->confirmed_at > kConfirmedFor) {
    confirmed_.reset();
    return std::nullopt;
  }
  if (confirmed_->taken) return std::nullopt;
  // Marked rather than removed, because confirmed still has to find the cut pixels after the area
  // is handed out.
  confirmed_->taken = true;
  return ConfirmedArea{confirmed_->selection_id, confirmed_->monitor_index, confirmed_->area};
}

std::optional<Confirmed> ScreenCapture::confirmed(std::string_view selection_id) {
  std::lock_guard lock(confirmed_m_);
  if (!confirmed_ || confirmed_->selection_id != selection_id) return std::nullopt;
  // An expired cut is refused here but stays in the slot until another call clears or replaces it.
  if (now_() - confirmed_->confirmed_at > kConfirmedFor) return std::nullopt;
  return confirmed_;
}

void ScreenCapture::release_confirmed(std::string_view selection_id) {
  std::lock_guard lock(confirmed_m_);
  if (confirmed_ && confirmed_->selection_id == selection_id) confirmed_.reset();
}

void ScreenCapture::arm(HostDisplay display) {
  std::lock_guard lock(armed_m_);
  armed_ = std::move(display);
}

std::optional<HostDisplay> ScreenCapture::take_armed() {
  std::lock_guard lock(armed_m_);
  return std::exchange(armed_, std::nullopt);
}

bool ScreenCapture::recently_ended(const std::string& session_id) const {
  std::lock_guard lock(ended_m_);
  return std::ranges::find(ended_, session_id) != ended_.end();
}

std::shared_ptr<LiveSession> ScreenCapture::make_session(HostDisplay display) {
  auto source = sources_(display);
  // A factory may return null; replacing it here means a session made by this method has a source
  // to call.
  if (!source) source = empty_source(display);
  return std::make_shared<LiveSession>(std::move(display), std::move(source));
}

void ScreenCapture::session_started(const std::string& session_id, std::optional<HostDisplay> display) {
  // Taken first, even when the id has ended or the caller names a display, so a leftover armed
  // display cannot go to a later session.
  std::optional<HostDisplay> armed = take_armed();
  if (recently_ended(session_id)) return;
  if (!display) display = std::move(armed);
  if (!display) return;
  auto fresh = make_session(std::move(*display));
  std::lock_guard lock(live_m_);
  live_.try_emplace(session_id, std::move(fresh));
}

void ScreenCapture::session_ended(const std::string& session_id) {
  // Declared ahead of the locks so that, when this is the last reference, the session is destroyed
  // after both are released.
  std::shared_ptr<LiveSession> gone;
  {
    std::lock_guard lock(live_m_);
    if (auto it = live_.find(session_id); it != live_.end()) {
      gone = std::move(it->second);
      live_.erase(it);
    }
  }
  std::lock_guard lock(ended_m_);
  // An id already listed keeps its place in the queue. With 32 ids held, a new one pushes out the
  // oldest, which is then no longer refused.
  if (std::ranges::find(ended_, session_id) != ended_.end()) return;
  if (ended_.size() >= kEndedKept) ended_.pop_front();
  ended_.push_back(session_id);
}

std::shared_ptr<LiveSession> ScreenCapture::session(const std::string& session_id) {
  {
    std::lock_guard lock(live_m_);
    if (auto it = live_.find(session_id); it != live_.end()) return it->second;
  }
  // Checked before take_armed, so a request with an empty or ended id does not use up the armed
  // display.
  if (session_id.empty() || recently_ended(session_id)) return nullptr;
  std::optional<HostDisplay> armed = take_armed();
  if (!armed) return nullptr;
  auto fresh = make_session(std::move(*armed));
  std::lock_guard lock(live_m_);
  // If another thread inserted the id meanwhile, its session is returned and this one discarded,
  // so both callers share one.
  return live_.try_emplace(session_id, std::move(fresh)).first->second;
}

std::optional<HostDisplay> ScreenCapture::session_display(const std::string& session_id) {
  std::shared_ptr<LiveSession> s;
  {
    std::lock_guard lock(live_m_);
    if (auto it = live_.find(session_id); it != live_.end()) s = it->second;
  }
  if (!s) return std::nullopt;
  // The live lock is already released and only the shared pointer was copied under it, so waiting
  // for a busy session does not block the map.
  std::lock_guard lock(s->m);
  return s->display;
}

std::optional<KeptFrame> ScreenCapture::take_kept(const std::string& session_id, std::uint64_t seq) {
  std::shared_ptr<LiveSession> s;
  {
    std::lock_guard lock(live_m_);
    if (auto it = live_.find(session_id); it != live_.end()) s = it->second;
  }
  if (!s) return std::nullopt;
  std::lock_guard lock(s->m);
  if (!s->kept || s->kept->seq != seq) return std::nullopt;
  return std::exchange(s->kept, std::nullopt);
}

void ScreenCapture::give_back(const std::string& session_id, std::vector<std::uint8_t> buffer) {
  std::lock_guard lock(live_m_);
  auto it = live_.find(session_id);
  if (it == live_.end()) return;
  // `s` is a plain reference, so the live lock stays held to keep session_ended from erasing the
  // entry during the move.
  LiveSession& s = *it->second;
  std::lock_guard session_lock(s.m);
  if (s.spare.capacity() == 0) s.spare = std::move(buffer);
}

ScreenCapture& ScreenCapture::global() {
  static ScreenCapture registry(platform_sources());
  return registry;
}

std::size_t ScreenCapture::live_count() const {
  std::lock_guard lock(live_m_);
  return live_.size();
}

}  // namespace kavrel::client::screen_capture
