#pragma once
// A scripted tray for tests: items and status items are plain records that a
// test reads, clicks are delivered by the test, and the creation of a status
// item can be made to fail. Every change an item takes is recorded with the
// thread that made it, so a test can tell that the menu was changed where it
// had to be.

#include <mutex>
#include <thread>

#include "platform/shell/tray/tray.h"

namespace kavrel::platform::shell::tray {

class FakeItem final : public MenuItem {
 public:
  explicit FakeItem(ItemSpec spec) : spec_(std::move(spec)) {}
  ItemKind kind() const override { return spec_.kind; }
  const std::string& id() const override { return spec_.id; }
  Result<> set_text(std::string_view text) override;
  Result<> set_enabled(bool enabled) override;
  Result<> set_checked(bool checked) override;
  Result<> set_accelerator(const std::optional<Accelerator>& accelerator) override;

  // The item as it stands (children as created).
  ItemSpec state() const;
  // Threads that made the changes since creation.
  std::vector<std::thread::id> change_threads() const;
  // Makes the next changes fail (they change nothing).
  void fail_changes(bool fail);

 private:
  Result<> change(const std::function<void(ItemSpec&)>& f);
  mutable std::mutex m_;
  ItemSpec spec_;
  std::vector<std::thread::id> threads_;
  bool fail_ = false;
};

class FakeStatusItem final : public StatusItem {
 public:
  explicit FakeStatusItem(StatusItemSpec spec) : spec_(std::move(spec)) {}
  Result<> set_tooltip(std::string_view text) override;
  std::string tooltip() const;
  const StatusItemSpec& spec() const { return spec_; }

 private:
  mutable std::mutex m_;
  StatusItemSpec spec_;
};

class FakeTray final : public TrayFacility {
 public:
  Result<Item> create_item(ItemSpec spec) override;
  Result<std::shared_ptr<StatusItem>> create_status_item(StatusItemSpec spec) override;

  // The next `count` status items fail with `message`.
  void fail_status_items(int count, std::string message);
  // Makes item creation fail from the `nth` item on (1-based; 0: never).
  void fail_items_from(int nth);
  int status_attempts() const;
  std::vector<std::thread::id> attempt_threads() const;

  // The last status item built (none before).
  std::shared_ptr<FakeStatusItem> status() const;
  // The item with this id anywhere in the last status item's menu (none when absent).
  std::shared_ptr<FakeItem> find(std::string_view id) const;
  // The top-level menu entry at `index`.
  std::shared_ptr<FakeItem> entry(std::size_t index) const;
  // Delivers a click on the item `id` / an icon event, as the desktop would (call on the main thread).
  void click(std::string_view id) const;
  void icon_event(const IconEvent& event) const;

 private:
  mutable std::mutex m_;
  int fail_status_ = 0;
  std::string fail_message_;
  int fail_items_from_ = 0;
  int items_made_ = 0;
  int attempts_ = 0;
  std::vector<std::thread::id> attempt_threads_;
  std::shared_ptr<FakeStatusItem> status_;
};

}  // namespace kavrel::platform::shell::tray
