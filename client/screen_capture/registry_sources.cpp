#include "client/screen_capture/registry.h"

namespace kavrel::client::screen_capture {

SourceFactory platform_sources() { return empty_source; }

}  // namespace kavrel::client::screen_capture
