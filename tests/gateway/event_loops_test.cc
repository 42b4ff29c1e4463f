#include "gateway/event_loops.h"

#include <set>

#include <gtest/gtest.h>

namespace kova {
namespace {

// Which loops next() hands out over `rounds` calls.
std::multiset<size_t> Handed(EventLoops& loops, int rounds) {
  std::multiset<size_t> seen;
  for (int i = 0; i < rounds; ++i) {
    boost::asio::io_context* l = &loops.next();
    for (size_t j = 0; j < loops.size(); ++j)
      if (&loops.loop(j) == l) seen.insert(j);
  }
  return seen;
}

TEST(EventLoopsTest, NewConnectionsPassBySparedLoopOnlyWhereThereAreEnough) {
  struct Case {
    size_t loops;
    size_t spared;
    std::multiset<size_t> want;  // over 2 * loops calls
  };
  const Case cases[] = {
      {1, 0, {0, 0}},
      {2, 0, {0, 0, 1, 1}},           // both loops still take connections
      {3, 0, {1, 1, 1, 2, 2, 2}},     // the spared loop takes none, the rest share evenly
      {4, 5, {0, 0, 0, 2, 2, 2, 3, 3}},  // index taken modulo the count
  };
  for (const Case& c : cases) {
    EventLoops loops(c.loops);
    loops.Spare(c.spared);
    EXPECT_EQ(Handed(loops, static_cast<int>(2 * c.loops)), c.want) << c.loops << " loops";
  }
}

}  // namespace
}  // namespace kova
