#pragma once
// Audio-device change notices for the application's audio threads.

namespace kavrel::client::audio::device_events {

// Queues one audio-device change notice for the device watchers (none yet).
void notify();

}  // namespace kavrel::client::audio::device_events
