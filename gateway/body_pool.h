// Reply bodies of a hundred KiB and more are made for every large reply:
// each event loop keeps a few written ones, with their room, for the next
// replies to render into, instead of asking the allocator for fresh pages
// (and handing them back) every time. The pool is per thread, so it needs no
// lock; it holds at most kPooledBodies bodies, of at most kMaxPooledRoom
// bytes of room together, so what it keeps stays small.
#ifndef KOVA_GATEWAY_BODY_POOL_H_
#define KOVA_GATEWAY_BODY_POOL_H_

#include <cstddef>
#include <string>

namespace kova::gateway {

inline constexpr size_t kPooledBodies = 4;
inline constexpr size_t kMaxPooledBody = 512 << 10;
inline constexpr size_t kMaxPooledRoom = 1 << 20;

// An empty string, with room when the pool had a body to give.
std::string TakeBody();
// Keeps `body`'s room for a later TakeBody when there is space for it.
void ReturnBody(std::string&& body);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_BODY_POOL_H_
