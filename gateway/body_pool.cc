#include "gateway/body_pool.h"

#include <utility>
#include <vector>

namespace kova::gateway {
namespace {

struct Pool {
  std::string bodies[kPooledBodies];
  size_t count = 0;
  size_t room = 0;  // capacity of the bodies held
};

Pool& ThreadPool() {
  thread_local Pool pool;
  return pool;
}

}  // namespace

std::string TakeBody() {
  Pool& p = ThreadPool();
  if (p.count == 0) return std::string();
  std::string s = std::move(p.bodies[--p.count]);
  p.room -= s.capacity();
  return s;
}

void ReturnBody(std::string&& body) {
  // Small bodies fit in the string itself or cost little to make again. A
  // body that used less than half its room is let go, so the pool follows the
  // replies being made instead of hoarding the largest it has seen.
  const size_t room = body.capacity();
  if (room < 4096 || room > kMaxPooledBody || body.size() < room / 2) return;
  Pool& p = ThreadPool();
  if (p.count == kPooledBodies || p.room + room > kMaxPooledRoom) return;
  p.room += room;
  p.bodies[p.count++] = std::move(body);
}

void DropPooledBodies() {
  Pool& p = ThreadPool();
  while (p.count > 0) std::string().swap(p.bodies[--p.count]);
  p.room = 0;
}

}  // namespace kova::gateway
