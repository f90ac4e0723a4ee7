#pragma once
// One platform entry of the update feed's manifest: a value of its
// "platforms" object, keyed by platform. The object is read as a whole, so
// one malformed entry fails the manifest, whichever platform it is for.

#include <map>
#include <string>

#include "core/json/io.h"

namespace kavrel::client {

struct PlatformPayload {
  std::string signature;  // the update package's signature text
  std::string url;        // where the package is downloaded from

  friend bool operator==(const PlatformPayload&, const PlatformPayload&) = default;
};

using PlatformPayloads = std::map<std::string, PlatformPayload>;

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::PlatformPayload);
