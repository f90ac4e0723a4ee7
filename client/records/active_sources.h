#pragma once
// Which audio sources feed a translation session: {"mic": bool, "desktop": bool}.
// Reading an optional value from JSON null gives none.

#include "core/json/io.h"

namespace kavrel::client {

struct ActiveSources {
  bool mic = false;
  bool desktop = false;

  friend bool operator==(const ActiveSources&, const ActiveSources&) = default;
};

}  // namespace kavrel::client

KAVREL_JSON_DECLARE(kavrel::client::ActiveSources);
