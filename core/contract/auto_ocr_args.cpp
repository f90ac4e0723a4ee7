/*
 * Ties the start and stop argument records to their JSON keys. Each Describe specialization pairs
 * keys with member pointers and stands before its KAVREL_JSON_DEFINE, since a specialization must
 * be declared before anything uses it.
 */
#include "core/contract/auto_ocr_args.h"

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kj = kavrel::json;
namespace ko = kavrel::ops;

template <>
struct kj::Describe<ko::AutoOcrStartArgs> {
  using T = ko::AutoOcrStartArgs;
  static constexpr std::string_view name = "AutoOcrStartArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{field("config", &T::config), field("suppress_overlay", &T::suppress_overlay),
                                            field("continue_run", &T::continue_run)};
};
KAVREL_JSON_DEFINE(ko::AutoOcrStartArgs);

template <>
struct kj::Describe<ko::AutoOcrStopArgs> {
  using T = ko::AutoOcrStopArgs;
  static constexpr std::string_view name = "AutoOcrStopArgs";
  static constexpr bool refuse_unknown = true;
  // A request without a reason, such as {"wait_ms": 500}, reads as Stopped; wait_ms needs no
  // default, because its empty optional already means absent.
  static constexpr auto fields = std::tuple{field("reason", &T::reason).defaulted(ko::AutoOcrStopReason::Stopped),
                                            field("wait_ms", &T::wait_ms)};
};
KAVREL_JSON_DEFINE(ko::AutoOcrStopArgs);
