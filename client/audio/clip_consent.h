#pragma once
// What a change of the data-collection consent does to the clip path at run
// time: the uploader's consent flag follows it; a grant lifts an auth pause; a
// withdrawal stops the uploads in flight and empties the clip buffer.

#include <memory>

namespace kavrel::client::audio {
class AudioBuffer;
struct UploaderSignals;
}  // namespace kavrel::client::audio

namespace kavrel::client::consent {

// `buffer` may be null (no clip buffer).
void apply_data_collection_runtime(audio::UploaderSignals& signals, audio::AudioBuffer* buffer, bool granted);

}  // namespace kavrel::client::consent
