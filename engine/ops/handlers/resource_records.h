#pragma once
// The argument and reply records of the "resource." operations. Argument
// records refuse unknown keys; replies reach the host with their keys sorted.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/contract/resource_records.h"
#include "core/json/io.h"

namespace kavrel::ops::resource {

// The manager's configuration: "base_dir" (text, required), "api_base_url"
// (text or null), "timeout_seconds" (default 30), "use_delta_sync" (default true).
struct ResourceInitializeArgs {
  std::string base_dir;
  std::optional<std::string> api_base_url;
  std::uint64_t timeout_seconds = 30;
  bool use_delta_sync = true;
};

struct ResourceIdArgs {
  std::string resource_id;
};

struct CategoryArgs {
  std::string category;
};

struct ResourceIdsArgs {
  std::vector<std::string> resource_ids;
};

struct QueueDownloadArgs {
  std::string resource_id;
  bool allow_mt = true;
};

struct AcquireArgs {
  std::string resource_id;
  bool verify_integrity = false;
  bool force_redownload = false;
  bool sync_manifest_if_unknown = false;
  bool skip_if_in_flight = false;
  std::optional<std::uint64_t> stall_timeout_secs;
  std::optional<std::uint64_t> queue_wait_cap_secs;
};

// The replies of "resource.sync_manifest" and "resource.storage_usage" are the
// contract's records, which the application reads.
using records::ManifestSyncSummary;
using records::StorageStats;

}  // namespace kavrel::ops::resource

KAVREL_JSON_DECLARE(kavrel::ops::resource::ResourceInitializeArgs);
KAVREL_JSON_DECLARE(kavrel::ops::resource::ResourceIdArgs);
KAVREL_JSON_DECLARE(kavrel::ops::resource::CategoryArgs);
KAVREL_JSON_DECLARE(kavrel::ops::resource::ResourceIdsArgs);
KAVREL_JSON_DECLARE(kavrel::ops::resource::QueueDownloadArgs);
KAVREL_JSON_DECLARE(kavrel::ops::resource::AcquireArgs);
