/*
 * Maps the JSON keys of each resource argument record to its C++ members. Each record gets a
 * Describe specialization that holds its name, the refusal of unknown keys and a tuple of key and
 * member-pointer pairs, then a KAVREL_JSON_DEFINE that answers the KAVREL_JSON_DECLARE in the
 * header. The specialization stands ahead of its define, since C++ does not allow a template to be
 * specialized after its first use.
 */
#include "engine/ops/handlers/resource_records.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace kr = kavrel::ops::resource;

template <>
struct kj::Describe<kr::ResourceInitializeArgs> {
  using T = kr::ResourceInitializeArgs;
  static constexpr std::string_view name = "ResourceInitializeArgs";
  static constexpr bool refuse_unknown = true;
  // The defaults 30 and true repeat the member initializers in the header, so change both places
  // together. "base_dir" has no default, while "api_base_url" can stay empty because its type is
  // std::optional.
  static constexpr auto fields = std::tuple{
      field("base_dir", &T::base_dir),
      field("api_base_url", &T::api_base_url),
      field("timeout_seconds", &T::timeout_seconds).defaulted(std::uint64_t{30}),
      field("use_delta_sync", &T::use_delta_sync).defaulted(true),
  };
};
KAVREL_JSON_DEFINE(kr::ResourceInitializeArgs);

template <>
struct kj::Describe<kr::ResourceIdArgs> {
  using T = kr::ResourceIdArgs;
  static constexpr std::string_view name = "ResourceIdArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("resource_id", &T::resource_id)};
};
KAVREL_JSON_DEFINE(kr::ResourceIdArgs);

template <>
struct kj::Describe<kr::CategoryArgs> {
  using T = kr::CategoryArgs;
  static constexpr std::string_view name = "CategoryArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("category", &T::category)};
};
KAVREL_JSON_DEFINE(kr::CategoryArgs);

template <>
struct kj::Describe<kr::ResourceIdsArgs> {
  using T = kr::ResourceIdsArgs;
  static constexpr std::string_view name = "ResourceIdsArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("resource_ids", &T::resource_ids)};
};
KAVREL_JSON_DEFINE(kr::ResourceIdsArgs);

template <>
struct kj::Describe<kr::QueueDownloadArgs> {
  using T = kr::QueueDownloadArgs;
  static constexpr std::string_view name = "QueueDownloadArgs";
  static constexpr bool refuse_unknown = true;
  // The default true matches the member initializer of allow_mt in the header; keep the two equal.
  static constexpr auto fields =
      std::tuple{field("resource_id", &T::resource_id), field("allow_mt", &T::allow_mt).defaulted(true)};
};
KAVREL_JSON_DEFINE(kr::QueueDownloadArgs);

template <>
struct kj::Describe<kr::AcquireArgs> {
  using T = kr::AcquireArgs;
  static constexpr std::string_view name = "AcquireArgs";
  static constexpr bool refuse_unknown = true;
  // The four flags pass no value to defaulted(), unlike allow_mt above, and the record itself
  // initializes them to false. The two second counts are std::optional, so a limit that was not
  // given can be told from a limit of 0.
  static constexpr auto fields = std::tuple{
      field("resource_id", &T::resource_id),
      field("verify_integrity", &T::verify_integrity).defaulted(),
      field("force_redownload", &T::force_redownload).defaulted(),
      field("sync_manifest_if_unknown", &T::sync_manifest_if_unknown).defaulted(),
      field("skip_if_in_flight", &T::skip_if_in_flight).defaulted(),
      field("stall_timeout_secs", &T::stall_timeout_secs),
      field("queue_wait_cap_secs", &T::queue_wait_cap_secs),
  };
};
KAVREL_JSON_DEFINE(kr::AcquireArgs);

