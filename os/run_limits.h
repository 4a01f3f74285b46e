// The limits a run is held to, and the one rule by which a figure breaks
// its limit. The runner's verdict and every early check of the layer below
// it (a watched call that may cross the memory limit, a CPU timer) ask the
// same question here, so that they can never disagree about a breach.
#ifndef ZORVIK_PLATFORM_RUN_LIMITS_H
#define ZORVIK_PLATFORM_RUN_LIMITS_H

#include <stdint.h>

// Each limit is 0 for none.
struct Limits {
  uint64_t memory_bytes = 0;  // peak committed memory
  uint64_t user_ms = 0;       // user-mode CPU time
  uint64_t cpu_ms = 0;        // CPU time, user and kernel mode together
  uint64_t wall_ms = 0;       // real time since the child was created
  // Tasks (processes and threads) of a tree at once: held at every start,
  // which fails past it; never a breach, as nothing is ever over it.
  uint64_t tasks = 0;
  uint64_t output_bytes = 0;  // the size of a file written
};

// The figures a run's limits are held against.
struct LimitFigures {
  uint64_t memory_bytes = 0;
  uint64_t user_ms = 0;
  uint64_t cpu_ms = 0;
  uint64_t wall_ms = 0;
  // The largest file written as far as it could be seen; the limit itself
  // once a write was refused for going past it.
  uint64_t output_bytes = 0;
};

// The limits broken, as bits.
enum Breach : unsigned {
  kMemoryBreach = 1u << 0,
  kTimeBreach = 1u << 1,
  kWallBreach = 1u << 2,
  kCpuBreach = 1u << 3,
  kOutputBreach = 1u << 4,
};

// A figure breaks its limit when it is above it; a limit of 0 is none.
inline bool Exceeds(uint64_t figure, uint64_t limit) { return limit != 0 && figure > limit; }

// Every limit the figures break.
inline unsigned Breaches(const Limits& limits, const LimitFigures& figures) {
  unsigned breaches = 0;
  if (Exceeds(figures.memory_bytes, limits.memory_bytes)) breaches |= kMemoryBreach;
  if (Exceeds(figures.user_ms, limits.user_ms)) breaches |= kTimeBreach;
  if (Exceeds(figures.cpu_ms, limits.cpu_ms)) breaches |= kCpuBreach;
  if (Exceeds(figures.wall_ms, limits.wall_ms)) breaches |= kWallBreach;
  // No file grows past its limit: the system refuses the write that would
  // take it there. A file that has reached it is the breach.
  if (Exceeds(figures.output_bytes + 1, limits.output_bytes)) breaches |= kOutputBreach;
  return breaches;
}

#endif  // ZORVIK_PLATFORM_RUN_LIMITS_H
