#pragma once
// A resource manifest for the operation tests: each id of one category, version "1.0", served
// from the test download host.

#include <initializer_list>
#include <string>

#include "engine/records/resource_manifest.h"

namespace kavrel::testing {

inline resources::ResourceManifest manifest_of(std::initializer_list<const char*> ids,
                                               resources::ResourceCategory category) {
  resources::ResourceManifest m = resources::ResourceManifest::empty();
  for (const char* id : ids) {
    resources::ResourceMetadata e;
    e.id = id;
    e.category = category;
    e.version = "1.0";
    e.sha256 = std::string(64, 'a');
    e.url_config = resources::CdnUrl{std::string("https://dl.kavrel.test/") + id};
    m.resources[id] = e;
  }
  return m;
}

}  // namespace kavrel::testing
