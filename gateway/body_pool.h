// Reply bodies of a hundred KiB and more are made for every large reply:
// each event loop keeps a few written ones, with their room and their bytes,
// for the next replies to render over (json::RenderInto), instead of asking
// the allocator for fresh pages (and handing them back) and clearing them
// every time. The pool is per thread, so it needs no lock; it holds at most
// kPooledBodies bodies, of at most kMaxPooledRoom bytes of room together, so
// what it keeps stays small.
#ifndef KOVA_GATEWAY_BODY_POOL_H_
#define KOVA_GATEWAY_BODY_POOL_H_

#include <cstddef>
#include <string>

namespace kova::gateway {

inline constexpr size_t kPooledBodies = 4;
inline constexpr size_t kMaxPooledBody = 512 << 10;
inline constexpr size_t kMaxPooledRoom = 1 << 20;

// A body written before, its bytes left as they were, when the pool had one
// to give; else an empty string. Either is room to render over.
std::string TakeBody();
// Keeps `body`'s room for a later TakeBody when there is space for it.
void ReturnBody(std::string&& body);

}  // namespace kova::gateway

#endif  // KOVA_GATEWAY_BODY_POOL_H_
