// Ordering the child's calls that change its mappings, across its threads.
//
// A reading taken before a call that may lower the figure is exact only if
// no call that raises it lands between the reading and that call's effect;
// a reading before a raising call is not needed, but one before a lowering
// call must include every raising call let go on earlier. One thread makes
// one call at a time; the child's threads (and processes that share its
// memory) make theirs at once. A lock orders the calls on one process's
// mappings, but not by their arrival: a thread that comes to it later can
// take it first. So before a call that may lower the figure is read and
// let go on, every raising call let go on for another thread must have
// done its work, and before a raising call is let go on, every lowering
// one. Calls of one kind need no order among themselves: two readings
// before two lowering calls are each a figure the child held.
#ifndef ZORVIK_PLATFORM_WATCH_CALLS_UNDER_WAY_H
#define ZORVIK_PLATFORM_WATCH_CALLS_UNDER_WAY_H

#include <stdint.h>
#include <sys/types.h>

namespace platform {

struct MemoryWatch;

// A call let go on that may not have done its work yet.
struct CallUnderWay {
  pid_t thread = 0;
  long number = -1;
  bool lowers = false, raises = false;
  // Whether a change of the mappings since the call was let go shows that
  // it has been done: true while no other call may have changed them since.
  bool alone = false;
  uint64_t mapped = 0, committed = 0;  // pages, as the call was let go
};

struct CallsUnderWay {
  static constexpr int kMost = 64;
  CallUnderWay calls[kMost];
  int count = 0;
  // Calls have come, or may come, from more than one thread.
  bool several_callers = false;
};

// Answering thread, before a call of `caller` that lowers or raises the
// figure: returns once no call let go on before it for another thread can
// land after it, where that would hide a peak.
void SettleCallsUnderWay(MemoryWatch* watch, pid_t caller, bool lowers, bool raises);

// Answering thread, as such a call is let go on.
void AddCallUnderWay(MemoryWatch* watch, pid_t caller, long number, bool lowers, bool raises);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_CALLS_UNDER_WAY_H
