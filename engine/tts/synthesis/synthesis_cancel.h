#pragma once
// Cancellation of the synthesis thread's work. A synthesis thread enters the
// scope of its request's cancel token; the stages then ask is_cancelled()
// between their pieces of work (a model run, a step, a chunk) and stop there.

#include <atomic>
#include <cstdint>
#include <memory>

namespace kavrel::tts::cosy::cancel {

using CancelToken = std::shared_ptr<std::atomic<bool>>;

// The process-wide synthesis epoch: work started under an older epoch is stale.
std::atomic<std::uint64_t>& synthesis_epoch() noexcept;

// Makes `token` the calling thread's cancel token and empties its epoch slot.
void enter_scope(CancelToken token);
// Empties the calling thread's epoch slot and drops its cancel token.
void clear_scope() noexcept;
// Ties the calling thread's work to `epoch`: it counts as cancelled once the
// process-wide epoch has moved on.
void watch_epoch(std::uint64_t epoch) noexcept;

// True when the thread's epoch slot is set and differs from the process-wide
// epoch, or when the thread's cancel token has fired.
bool is_cancelled() noexcept;

}  // namespace kavrel::tts::cosy::cancel
