/*
 * An in-memory tray whose items and status item record what is done to them and fail on request.
 * Item setters go through one locked helper, and the tray keeps the last status item built so that
 * lookups and simulated clicks can start from it. Each object guards its own state with its own
 * mutex.
 */
#include "platform/shell/tray/fake_tray.h"

namespace kavrel::platform::shell::tray {

Result<> FakeItem::change(const std::function<void(ItemSpec&)>& f) {
  std::lock_guard g(m_);
  // Recorded before the failure check, so a change that was made to fail still shows its thread.
  threads_.push_back(std::this_thread::get_id());
  if (fail_) return std::unexpected(Error{"scripted change failure"});
  // Runs with the mutex held, which is not recursive: the function may edit the spec but must not
  // call back into this item's locking methods.
  f(spec_);
  return {};
}

Result<> FakeItem::set_text(std::string_view text) {
  return change([&](ItemSpec& s) { s.text = std::string(text); });
}
Result<> FakeItem::set_enabled(bool enabled) {
  return change([&](ItemSpec& s) { s.enabled = enabled; });
}
Result<> FakeItem::set_checked(bool checked) {
  // Refused before the helper runs, so the attempt leaves no thread record. The kind is read
  // without the lock because no setter changes it.
  if (spec_.kind != ItemKind::Check) return std::unexpected(Error{"not a check item"});
  return change([&](ItemSpec& s) { s.checked = checked; });
}
Result<> FakeItem::set_accelerator(const std::optional<Accelerator>& accelerator) {
  return change([&](ItemSpec& s) { s.accelerator = accelerator; });
}

ItemSpec FakeItem::state() const {
  std::lock_guard g(m_);
  return spec_;
}
std::vector<std::thread::id> FakeItem::change_threads() const {
  std::lock_guard g(m_);
  return threads_;
}
void FakeItem::fail_changes(bool fail) {
  std::lock_guard g(m_);
  fail_ = fail;
}

Result<> FakeStatusItem::set_tooltip(std::string_view text) {
  std::lock_guard g(m_);
  spec_.tooltip = std::string(text);
  return {};
}
std::string FakeStatusItem::tooltip() const {
  std::lock_guard g(m_);
  return spec_.tooltip;
}

Result<Item> FakeTray::create_item(ItemSpec spec) {
  std::lock_guard g(m_);
  ++items_made_;
  // With a threshold of 3, items 1 and 2 are made, and the third and all later ones fail until the
  // threshold is set again.
  if (fail_items_from_ > 0 && items_made_ >= fail_items_from_)
    return std::unexpected(Error{"scripted item failure"});
  return std::make_shared<FakeItem>(std::move(spec));
}

Result<std::shared_ptr<StatusItem>> FakeTray::create_status_item(StatusItemSpec spec) {
  std::lock_guard g(m_);
  ++attempts_;
  attempt_threads_.push_back(std::this_thread::get_id());
  // Counts down one per attempt: after a request for 2 failures the third attempt succeeds. A
  // failed attempt leaves the previous status item in place.
  if (fail_status_ > 0) {
    --fail_status_;
    return std::unexpected(Error{fail_message_});
  }
  status_ = std::make_shared<FakeStatusItem>(std::move(spec));
  return status_;
}

void FakeTray::fail_status_items(int count, std::string message) {
  std::lock_guard g(m_);
  fail_status_ = count;
  fail_message_ = std::move(message);
}
void FakeTray::fail_items_from(int nth) {
  std::lock_guard g(m_);
  fail_items_from_ = nth;
  // Restarts the count, so the threshold refers to items made after this call.
  items_made_ = 0;
}
int FakeTray::status_attempts() const {
  std::lock_guard g(m_);
  return attempts_;
}
std::vector<std::thread::id> FakeTray::attempt_threads() const {
  std::lock_guard g(m_);
  return attempt_threads_;
}
std::shared_ptr<FakeStatusItem> FakeTray::status() const {
  std::lock_guard g(m_);
  return status_;
}

namespace {
// Depth first, a parent before its children; the first match wins when ids repeat. An empty id
// matches nothing.
std::shared_ptr<FakeItem> find_in(const std::vector<Item>& items, std::string_view id) {
  for (const auto& item : items) {
    // Unchecked cast: the menu must hold only items made by the fake tray.
    auto fake = std::static_pointer_cast<FakeItem>(item);
    if (!id.empty() && fake->id() == id) return fake;
    if (auto found = find_in(fake->state().children, id)) return found;
  }
  return nullptr;
}
}  // namespace

std::shared_ptr<FakeItem> FakeTray::find(std::string_view id) const {
  auto s = status();
  return s ? find_in(s->spec().menu, id) : nullptr;
}
std::shared_ptr<FakeItem> FakeTray::entry(std::size_t index) const {
  auto s = status();
  if (!s || index >= s->spec().menu.size()) return nullptr;
  return std::static_pointer_cast<FakeItem>(s->spec().menu[index]);
}
void FakeTray::click(std::string_view id) const {
  // The tray's lock is already released when the handler runs, so the handler may use the tray
  // again, and the local pointer keeps the status item alive meanwhile. The id is passed on
  // without looking it up in the menu.
  if (auto s = status(); s && s->spec().on_menu) s->spec().on_menu(id);
}
void FakeTray::icon_event(const IconEvent& event) const {
  if (auto s = status(); s && s->spec().on_icon) s->spec().on_icon(event);
}

}  // namespace kavrel::platform::shell::tray
