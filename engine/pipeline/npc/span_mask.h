#pragma once
// Masking of a result's text by the time spans the NPC filter judged to be a
// game character's voice: every token whose time lies within 150 ms of a span
// is left out; the rest is joined back into words.

#include <span>
#include <string>

#include "engine/pipeline/loop/asr_message.h"
#include "engine/pipeline/segments/npc_verdict.h"

namespace kavrel::pipeline::npc {

inline constexpr float kMaskMarginMs = 150.0F;

// The text of the tokens outside every span (with its margin), word marks
// turned into spaces, trimmed. Tokens without a time are left out; a time that
// is not a number masks nothing.
std::string mask_tokens(const loop::TokenTiming& timing, std::span<const NpcSpan> spans);

// "[(1200, 1850), (4000, 4300)]".
std::string span_list(std::span<const NpcSpan> spans);

}  // namespace kavrel::pipeline::npc
