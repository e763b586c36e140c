#pragma once
// What every end-to-end bench reads and prints: CPU a process used, latencies, percentiles.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

/// CPU time a process has used so far, summed over its threads, in nanoseconds (the scheduler's
/// own count in /proc/PID/task/*/schedstat, not the tick-based one of /proc/PID/stat).
double cpu_ns(pid_t pid);

double micros(Clock::duration d);
double millis(Clock::duration d);

/// The sample at fraction `p` (0..1) of the sorted samples; 0 when there are none.
double percentile(std::vector<double> samples, double p);

/// "1.23x", or "n/a" when the floor is 0.
std::string ratio(double value, double floor);

}  // namespace bench
