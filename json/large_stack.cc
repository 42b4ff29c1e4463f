#include "json/large_stack.h"

#include <pthread.h>

namespace kova::json {

namespace {

// Room for 10,000 levels with sanitizer-sized frames; only touched pages
// are ever committed.
constexpr size_t kStackBytes = size_t{256} << 20;

void* Trampoline(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

bool RunOnLargeStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, kStackBytes) == 0 &&
            pthread_create(&thread, &attr, Trampoline, const_cast<std::function<void()>*>(&fn)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

}  // namespace kova::json
