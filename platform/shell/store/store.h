#pragma once
// Key-value stores kept as JSON files (one JSON object per file). Values go in
// and out as JSON texts, so callers choose their own JSON library.
//
// A file is read once when its store is opened and written atomically (core/fs)
// on save() and when the registry saves everything as the process ends. A file
// that cannot be parsed is renamed aside ("<name>.corrupt-<UTC time>", core/fs/set_aside.h) and the
// store starts empty; it is never overwritten unread.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::platform::shell {

class KeyValueStore {
 public:
  virtual ~KeyValueStore() = default;
  // The value's JSON text; nothing when the key is absent.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Error when `json_value` is not one JSON value.
  virtual std::expected<void, std::string> set(std::string_view key, std::string_view json_value) = 0;
  virtual bool remove(std::string_view key) = 0;
  virtual std::vector<std::string> keys() const = 0;
  virtual void clear() = 0;
  virtual std::expected<void, std::string> save() = 0;
};

// The store in `path`. Errors: the file exists but cannot be read, or is
// corrupt and cannot be moved aside.
std::expected<std::unique_ptr<KeyValueStore>, std::string> open_json_store(const std::filesystem::path& path);

// The test double: same rules, kept in memory; counts saves.
class MemoryStore final : public KeyValueStore {
 public:
  int saves = 0;
  std::optional<std::string> get(std::string_view key) const override;
  std::expected<void, std::string> set(std::string_view key, std::string_view json_value) override;
  bool remove(std::string_view key) override;
  std::vector<std::string> keys() const override;
  void clear() override;
  std::expected<void, std::string> save() override;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> values_;
};

// The stores of one folder, opened by file name ("settings.json"). Names are
// plain file names (letters, digits, ".", "_", "-"; not starting with "."), so
// a name from the front end cannot reach outside the folder.
class StoreRegistry {
 public:
  explicit StoreRegistry(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~StoreRegistry();  // saves every store

  // The same store for the same name while the registry lives.
  std::expected<std::shared_ptr<KeyValueStore>, std::string> open(std::string_view name);
  // Saves every open store; the first error, after trying all.
  std::expected<void, std::string> save_all();

 private:
  std::filesystem::path dir_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeyValueStore>, std::less<>> stores_;
};

bool valid_store_name(std::string_view name);

}  // namespace kavrel::platform::shell
