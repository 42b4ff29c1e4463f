// Deeply nested input (up to 10,000 levels) is walked recursively. Ordinary
// messages nest a few levels; the rare deep ones are handed to a thread with
// a stack large enough for the bound whatever the caller's stack or the
// build's frame sizes. Internal to json/.
#ifndef KOVA_JSON_LARGE_STACK_H_
#define KOVA_JSON_LARGE_STACK_H_

#include <functional>

namespace kova::json {

// Nesting up to this depth is walked on the caller's stack.
inline constexpr int kShallowDepth = 64;

// Runs `fn` on a fresh thread with a large stack and waits for it. Returns
// false (without running `fn`) when no such thread can be made.
bool RunOnLargeStack(const std::function<void()>& fn);

}  // namespace kova::json

#endif  // KOVA_JSON_LARGE_STACK_H_
