#ifndef KOVA_BENCH_CPU_SECONDS_H_
#define KOVA_BENCH_CPU_SECONDS_H_

#include <sys/resource.h>

namespace kova::bench {

// User plus system CPU time of this process so far, in seconds.
inline double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace kova::bench

#endif  // KOVA_BENCH_CPU_SECONDS_H_
