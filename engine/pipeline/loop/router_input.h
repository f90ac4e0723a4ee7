#pragma once
// The audio router's result messages as the result loop reads them, and the
// loop's run over the router's channel. A run is tied to its pipeline's stop
// flag: once the flag is raised the loop ends (its later stages' jobs are
// aborted) and every message still arriving is drained without being handled,
// so a stopped run emits nothing.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "engine/pipeline/intake/audio_router.h"
#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/loop/result_loop.h"

namespace kavrel::pipeline::loop {

// One router message in the loop's form. The router's monotonic instant
// becomes `created` (milliseconds of the router clock); an unmeasured
// confidence is 0 with `confidence_measured` false; the latency from the
// utterance's first audio becomes the latency from its end (that less the
// speech and the ending silence, at least 0). The analysis audio and a final's
// utterance audio (its clip when the router kept one) are moved, not
// copied.
AsrStreamMessage from_router(pipeline::intake::AsrStreamMessage message);

// Takes the router's messages until the channel is closed and its last sender
// is gone, handling each while `stopped` is not raised; ends the loop at the
// first message seen after the stop, or when the channel ends.
boost::asio::awaitable<void> run_from_router(ResultLoop& loop, pipeline::intake::ResultReceiver results,
                                             std::shared_ptr<const std::atomic<bool>> stopped);

}  // namespace kavrel::pipeline::loop
