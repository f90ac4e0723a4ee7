#include "client/audio/device_events.h"

namespace kavrel::client::audio::device_events {

void notify() {}

}  // namespace kavrel::client::audio::device_events
