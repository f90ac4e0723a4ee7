// The process-wide device watch over the engine's audio device layer. Kept apart
// so that code taking its device layer from a caller does not link the choice.

#include "engine/audio/devices/device_watch.h"

namespace kavrel::audio::devices::device_watch {

NoticeReceiver subscribe() {
  // Never destroyed: the watch lives as long as the process, like its thread.
  static DeviceWatch* const watch = new DeviceWatch(platform::audio::default_host());
  return watch->subscribe();
}

}  // namespace kavrel::audio::devices::device_watch
