#include "gateway/body_pool.h"

#include <utility>
#include <vector>

namespace kova::gateway {
namespace {

struct Pool {
  std::string bodies[kPooledBodies];
  size_t count = 0;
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
  s.clear();
  return s;
}

void ReturnBody(std::string&& body) {
  // Small bodies fit in the string itself or cost little to make again.
  if (body.capacity() < 4096 || body.capacity() > kMaxPooledBody) return;
  Pool& p = ThreadPool();
  if (p.count == kPooledBodies) return;
  p.bodies[p.count++] = std::move(body);
}

}  // namespace kova::gateway
