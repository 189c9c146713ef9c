// What the benchmark process itself has used: CPU time of all its threads.
#pragma once

#include <sys/resource.h>

namespace benchutil {

// User plus system time of the whole process so far, in seconds.
inline double CPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace benchutil
