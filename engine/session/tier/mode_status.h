#pragma once
// How speech recognition stands, as the host asks it: the configured and the
// running recognition mode, the local-decoder gate, the GPU warm-up that holds
// the GPU lane, and the one-time notice for machines that cannot run the
// Standard mode locally. Every function may be called from any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/contract/asr_records.h"
#include "core/records/settings.h"

namespace kavrel::host {
class EventSink;
}  // namespace kavrel::host

namespace kavrel::session::tier {

ops::records::AsrMode mode_status(const records::ModelSettings& settings);

// "QWEN_LOCAL_DECODER_REFUSED", "QWEN_LOCAL_DECODER_DOWNLOADING" or "QWEN_LOCAL_DECODER_REQUIRED".
std::string decoder_gate_code();

// Sends "asr-hardware-limited" at most once per process, on a machine whose GPU cannot run the
// Standard mode while cloud assist applies. `cloud_permitted` only feeds the "cloud" label.
void note_low_capability(const std::shared_ptr<host::EventSink>& sink, bool cloud_permitted);

// The reported GPU warm-up stage ("speech" or "voice"), or none.
std::optional<std::string> gpu_warmup_stage();

}  // namespace kavrel::session::tier
