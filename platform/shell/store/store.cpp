#include "platform/shell/store/store.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/log/log.h"

namespace kavrel::platform::shell {
namespace {

constexpr std::size_t kMaxStoreBytes = 16u << 20;

std::expected<nlohmann::json, std::string> parse_value(std::string_view text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded()) return std::unexpected(std::string("not a JSON value"));
  return v;
}

class JsonFileStore final : public KeyValueStore {
 public:
  JsonFileStore(std::filesystem::path path, nlohmann::json object) : path_(std::move(path)), data_(std::move(object)) {}

  std::optional<std::string> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

  std::expected<void, std::string> set(std::string_view key, std::string_view json_value) override {
    auto v = parse_value(json_value);
    if (!v) return std::unexpected(v.error());
    std::lock_guard lock(mutex_);
    data_[std::string(key)] = std::move(*v);
    dirty_ = true;
    return {};
  }

  bool remove(std::string_view key) override {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return false;
    data_.erase(it);
    dirty_ = true;
    return true;
  }

  std::vector<std::string> keys() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
  }

  void clear() override {
    std::lock_guard lock(mutex_);
    if (data_.empty()) return;
    data_ = nlohmann::json::object();
    dirty_ = true;
  }

  // Saves run one at a time and only when something changed.
  std::expected<void, std::string> save() override {
    std::lock_guard lock(mutex_);
    if (!dirty_) return {};
    auto text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto written = fs::write_json_atomic(path_, text); !written) return std::unexpected(written.error().message());
    dirty_ = false;
    return {};
  }

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::json data_;
  bool dirty_ = false;
};

}  // namespace

std::expected<std::unique_ptr<KeyValueStore>, std::string> open_json_store(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kMaxStoreBytes);
  if (!bytes) {
    if (bytes.error().code == fs::FsErrc::not_found)
      return std::make_unique<JsonFileStore>(path, nlohmann::json::object());
    if (bytes.error().code != fs::FsErrc::too_large) return std::unexpected(bytes.error().message());
  }
  if (bytes) {
    auto parsed = nlohmann::json::parse(*bytes, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) return std::make_unique<JsonFileStore>(path, std::move(parsed));
  }
  // Unusable content: keep it for the user under a new name and start empty.
  auto aside = fs::set_aside(path);
  if (!aside) return std::unexpected("cannot move the unreadable store aside: " + aside.error().message());
  KLOG_WARN("[STORE] {:?} was not a JSON object; kept as {:?}, starting empty", path.string(), aside->string());
  return std::make_unique<JsonFileStore>(path, nlohmann::json::object());
}

std::optional<std::string> MemoryStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> MemoryStore::set(std::string_view key, std::string_view json_value) {
  auto v = parse_value(json_value);
  if (!v) return std::unexpected(v.error());
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = v->dump();
  return {};
}

bool MemoryStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  values_.erase(it);
  return true;
}

std::vector<std::string> MemoryStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

void MemoryStore::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::expected<void, std::string> MemoryStore::save() {
  std::lock_guard lock(mutex_);
  ++saves;
  return {};
}

bool valid_store_name(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

StoreRegistry::~StoreRegistry() {
  if (auto saved = save_all(); !saved) KLOG_ERROR("[STORE] saving at exit failed: {}", saved.error());
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> StoreRegistry::open(std::string_view name) {
  if (!valid_store_name(name)) return std::unexpected("invalid store name \"" + std::string(name) + "\"");
  std::lock_guard lock(mutex_);
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  if (auto made = fs::ensure_private_dir(dir_); !made) return std::unexpected(made.error().message());
  auto store = open_json_store(dir_ / std::string(name));
  if (!store) return std::unexpected(store.error());
  std::shared_ptr<KeyValueStore> shared = std::move(*store);
  stores_.emplace(std::string(name), shared);
  return shared;
}

std::expected<void, std::string> StoreRegistry::save_all() {
  std::vector<std::pair<std::string, std::shared_ptr<KeyValueStore>>> all;
  {
    std::lock_guard lock(mutex_);
    all.assign(stores_.begin(), stores_.end());
  }
  std::expected<void, std::string> first{};
  for (auto& [name, store] : all) {
    auto saved = store->save();
    if (!saved && first) first = std::unexpected(name + ": " + saved.error());
  }
  return first;
}

}  // namespace kavrel::platform::shell
