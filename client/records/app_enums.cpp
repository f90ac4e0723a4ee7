#include "client/records/app_enums.h"

#include "core/json/record.h"

using namespace kavrel::client;

template <>
struct kavrel::json::Describe<PackageKind> {
  static constexpr std::string_view name = "PackageKind";
  static constexpr std::array words = {word("fat", PackageKind::Fat), word("slim", PackageKind::Slim)};
};
KAVREL_JSON_DEFINE(PackageKind);

template <>
struct kavrel::json::Describe<UpdateChannel> {
  static constexpr std::string_view name = "UpdateChannel";
  static constexpr std::array words = {word("stable", UpdateChannel::Stable), word("beta", UpdateChannel::Beta)};
};
KAVREL_JSON_DEFINE(UpdateChannel);


template <>
struct kavrel::json::Describe<GamebarGuideAction> {
  static constexpr std::string_view name = "GamebarGuideAction";
  static constexpr std::array words = {word("dismissed", GamebarGuideAction::Dismissed),
                                       word("dontRemind", GamebarGuideAction::DontRemind),
                                       word("pinned", GamebarGuideAction::Pinned)};
};
KAVREL_JSON_DEFINE(GamebarGuideAction);
