// The process heap under load and after it (glibc's malloc).
//
// Under load each loop renders replies of up to a few hundred KiB into memory
// it frees a moment later, and with many connections the amount in flight
// swings by tens of MiB. TuneHeap keeps large replies on the heap and lets
// each heap keep up to kKeptTop free at its top, so those swings reuse pages
// the process already has instead of handing them back and faulting them in
// again for the next replies. ReleaseHeap, once the server has gone quiet,
// hands that room back, with the bodies (body_pool.h) and small blocks
// (base/block_cache.h) each loop keeps.
#ifndef KOVA_GATEWAY_HEAP_H_
#define KOVA_GATEWAY_HEAP_H_

#include <cstddef>

#include "gateway/event_loops.h"

namespace kova::gateway {

inline constexpr size_t kKeptTop = 64 << 20;

// Before any thread exists.
void TuneHeap();

// Returns every heap's free room to the system, with the bodies each loop
// keeps for reuse (DropPooledBodies). malloc_trim alone leaves
// part of what a loop's own heap keeps at its top resident; a free in that
// heap while nothing is to be kept gives it all back, so each loop first
// frees a block in its heap, and the last one trims. Returns at once; the
// loops do their part from their queues.
void ReleaseHeap(EventLoops& loops);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_HEAP_H_
