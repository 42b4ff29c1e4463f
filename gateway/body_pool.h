// Reply bodies of a hundred KiB and more are made for every large reply:
// each event loop keeps the written ones, with their room and their bytes,
// for the next replies to render over (json::RenderInto), instead of asking
// the allocator for fresh room and clearing it every time. A loop renders a
// round's replies before the first of them is written, so it keeps about as
// many as it has connections writing at once: at most kPooledBodies, of at
// most kMaxPooledRoom bytes of room together, no more than the heap would
// keep free at its top anyway (kKeptTop). The pool is per thread, so it
// needs no lock; DropPooledBodies hands a loop's back once the server has
// gone quiet.
#ifndef KOVA_GATEWAY_BODY_POOL_H_
#define KOVA_GATEWAY_BODY_POOL_H_

#include <cstddef>
#include <string>

namespace kova::gateway {

inline constexpr size_t kPooledBodies = 128;
inline constexpr size_t kMaxPooledBody = 512 << 10;
inline constexpr size_t kMaxPooledRoom = 16 << 20;

// A body written before, its bytes left as they were, when the pool had one
// to give; else an empty string. Either is room to render over.
std::string TakeBody();
// Keeps `body`'s room for a later TakeBody when there is space for it.
void ReturnBody(std::string&& body);
// Lets go of every body this thread's pool holds.
void DropPooledBodies();

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_BODY_POOL_H_
