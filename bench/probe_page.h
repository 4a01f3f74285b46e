// The page of shared memory through which the probe child tells the
// benchmark what the kernel says about it: the runner sits between the two
// and passes on no other channel (it closes every descriptor above 2).
#ifndef ZORVIK_BENCH_PROBE_PAGE_H
#define ZORVIK_BENCH_PROBE_PAGE_H

#include <atomic>
#include <cstdint>

struct ProbePage {
  std::atomic<int64_t> pid;  // the probe's pid, once it runs
  std::atomic<int64_t> started_ns;  // CLOCK_MONOTONIC, ns, as the probe's main began
  std::atomic<int64_t> go;   // set by the benchmark once it watches the probe
  std::atomic<int64_t> ready;  // set by the probe once it holds its memory
  // CLOCK_MONOTONIC, ns, at which the probe went past its limit; 0 before.
  std::atomic<int64_t> crossed_ns;
  // The probe's latest figure: committed bytes, or user-mode CPU in us.
  std::atomic<int64_t> last;
  // The highest committed memory (/proc/self/statm, data + stack) the
  // probe held, bytes; its memory changes only where it looks.
  std::atomic<int64_t> peak_committed;
  // getrusage(RUSAGE_SELF) as the probe's last act, us; -1 before.
  std::atomic<int64_t> user_us;
  std::atomic<int64_t> system_us;
  // Set by the benchmark before the start: how long the probe sleeps after
  // the go before it heads for its limit, so that it crosses the limit at a
  // phase of the runner's sampling of the benchmark's choosing.
  std::atomic<int64_t> delay_ns;
  // The threaded task: watched calls its threads made, and the CLOCK_MONOTONIC
  // span, ns, from their common start to the return of the last call.
  std::atomic<int64_t> calls;
  std::atomic<int64_t> calls_span_ns;
  // The stacks task: each thread's stack, [low, high) as the C library
  // gives it, written before `ready` is set.
  static constexpr int kMaxStacks = 1024;
  std::atomic<int64_t> stack_count;
  uint64_t stacks[kMaxStacks][2];
  // The price task, by whether the probe faulted in a page before each
  // call ([1]) or not ([0]): the probe's own CPU, ns, that a watched call
  // costs more than a plain one, in all and within the call itself.
  std::atomic<int64_t> price_ns[2];
  std::atomic<int64_t> in_call_ns[2];
  // The switches task, ns of CPU per switch of this CPU to another task and
  // back, by the same split: the probe's own with a thread of its own and
  // with another process, and that other process's.
  std::atomic<int64_t> thread_switch_ns[2];
  std::atomic<int64_t> process_switch_ns[2];
  std::atomic<int64_t> other_process_ns[2];

  void Reset() {
    pid = started_ns = go = ready = crossed_ns = last = peak_committed = 0;
    delay_ns = calls = calls_span_ns = stack_count = 0;
    for (int i = 0; i < 2; ++i) {
      price_ns[i] = in_call_ns[i] = 0;
      thread_switch_ns[i] = process_switch_ns[i] = other_process_ns[i] = 0;
    }
    user_us = system_us = -1;
  }
};

#endif  // ZORVIK_BENCH_PROBE_PAGE_H
