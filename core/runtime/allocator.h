#pragma once
// The C library allocator's setting of a process that runs the engine: blocks from 256 KiB up (a
// model's weights, its working tensors, audio windows) are mapped on their own and unmapped when
// freed. The library's default raises that limit each time such a block is freed, after which
// large blocks come from its heaps, one per thread, and stay there in pieces: a session that
// swaps models then grows by a few hundred MB a swap although what it holds stays the same
// (bench/memory/model_swaps). A fixed limit keeps the default's size and stops it from rising.
// The cost is a block mapped, zeroed by the kernel page by page and unmapped again for every
// large buffer made afresh, so a hot path keeps its large buffers from one call to the next
// (bench/ocr: a screen read). Set once, before the engine's threads exist; nothing elsewhere.

namespace kavrel::runtime {

void use_engine_allocator_setting() noexcept;

}  // namespace kavrel::runtime
