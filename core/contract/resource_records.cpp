#include "core/contract/resource_records.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace rc = kavrel::ops::records;

template <>
struct kavrel::json::Describe<rc::StatePending> {
  static constexpr std::string_view name = "Pending";
  static constexpr auto fields = std::tuple{field("queued_at", &rc::StatePending::queued_at)};
};
template <>
struct kavrel::json::Describe<rc::StateDownloading> {
  using T = rc::StateDownloading;
  static constexpr std::string_view name = "Downloading";
  static constexpr auto fields =
      std::tuple{field("progress", &T::progress), field("speed_bps", &T::speed_bps),
                 field("downloaded_bytes", &T::downloaded_bytes), field("total_bytes", &T::total_bytes)};
};
template <>
struct kavrel::json::Describe<rc::StateVerifying> {
  static constexpr std::string_view name = "Verifying";
  static constexpr auto fields = std::tuple{field("progress", &rc::StateVerifying::progress)};
};
template <>
struct kavrel::json::Describe<rc::StateReady> {
  static constexpr std::string_view name = "Ready";
  static constexpr auto fields = std::tuple{field("verified_at", &rc::StateReady::verified_at)};
};
template <>
struct kavrel::json::Describe<rc::StateOutdated> {
  using T = rc::StateOutdated;
  static constexpr std::string_view name = "Outdated";
  static constexpr auto fields =
      std::tuple{field("local_version", &T::local_version), field("server_version", &T::server_version)};
};
template <>
struct kavrel::json::Describe<rc::StateError> {
  using T = rc::StateError;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("message", &T::message), field("recoverable", &T::recoverable)};
};
template <>
struct kavrel::json::Describe<rc::ResourceState> {
  static constexpr std::string_view name = "ResourceState";
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 8> words = {"unknown",   "available", "pending",  "downloading",
                                                            "verifying", "ready",     "outdated", "error"};
};
KAVREL_JSON_DEFINE(rc::ResourceState);

template <>
struct kavrel::json::Describe<rc::ResourceInfo> {
  using T = rc::ResourceInfo;
  static constexpr std::string_view name = "ResourceInfo";
  static constexpr auto fields = std::tuple{
      field("id", &T::id),         field("display_name", &T::display_name), field("category", &T::category),
      field("size", &T::size),     field("version", &T::version),           field("state", &T::state),
      field("required", &T::required), field("update_available", &T::update_available)};
};
KAVREL_JSON_DEFINE(rc::ResourceInfo);

template <>
struct kavrel::json::Describe<rc::ManifestChanges> {
  static constexpr std::string_view name = "ManifestSyncSummary";
  static constexpr auto fields = std::tuple{field("has_changes", &rc::ManifestChanges::has_changes)};
};
KAVREL_JSON_DEFINE(rc::ManifestChanges);

template <>
struct kavrel::json::Describe<rc::ManifestSyncSummary> {
  using T = rc::ManifestSyncSummary;
  static constexpr std::string_view name = "ManifestSyncSummary";
  static constexpr auto fields =
      std::tuple{field("has_changes", &T::has_changes), field("added_count", &T::added_count),
                 field("updated_count", &T::updated_count), field("removed_count", &T::removed_count)};
};
KAVREL_JSON_DEFINE(rc::ManifestSyncSummary);

template <>
struct kavrel::json::Describe<rc::StorageStats> {
  using T = rc::StorageStats;
  static constexpr std::string_view name = "StorageStats";
  static constexpr auto fields =
      std::tuple{field("total_bytes", &T::total_bytes), field("by_category", &T::by_category),
                 field("resource_count", &T::resource_count), field("partial_bytes", &T::partial_bytes)};
};
KAVREL_JSON_DEFINE(rc::StorageStats);

namespace kavrel::ops::records {
namespace {

struct Display {
  std::string operator()(const StateUnknown&) const { return "Unknown"; }
  std::string operator()(const StateAvailable&) const { return "Available"; }
  std::string operator()(const StatePending&) const { return "Queued"; }
  std::string operator()(const StateDownloading& s) const {
    return fmt::format("Downloading {:.0f}%", s.progress * 100.0f);
  }
  std::string operator()(const StateVerifying& s) const { return fmt::format("Verifying {:.0f}%", s.progress * 100.0f); }
  std::string operator()(const StateReady&) const { return "Ready"; }
  std::string operator()(const StateOutdated&) const { return "Update available"; }
  std::string operator()(const StateError& s) const { return "Error: " + s.message; }
};

}  // namespace

std::string to_string(const ResourceState& state) { return std::visit(Display{}, state); }

}  // namespace kavrel::ops::records
