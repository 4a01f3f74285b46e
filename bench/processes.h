// Starting programs and collecting what the kernel says about them and about
// the children they leave behind.
#ifndef ZORVIK_BENCH_PROCESSES_H
#define ZORVIK_BENCH_PROCESSES_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

int64_t NowNs();  // CLOCK_MONOTONIC

// Makes this process the one that inherits the children of the programs it
// starts: a child that the runner leaves unreaped at its end comes here, and
// its own CPU figures with it.
void BecomeSubreaper();

// CPU time, as wait4() gives it.
struct Usage {
  double user_s = 0;
  double system_s = 0;
  double cpu_s() const { return user_s + system_s; }
};

struct Started {
  pid_t pid = -1;
  int64_t start_ns = 0;
  int err_fd = -1;  // read end of its standard error, when captured
};

struct Finished {
  double wall_s = 0;  // from its start to its end
  int status = 0;     // as wait4() gives it
  Usage own;          // the program's, with any children it reaped itself
  bool has_orphan = false;  // a child it left behind was collected here
  Usage orphan;
  std::string err;  // its standard error, when captured
};

// Starts argv (searched on PATH) with its standard input and output on
// /dev/null and its standard error on /dev/null or captured. Ends the
// benchmark when the program cannot be started.
Started Start(const std::vector<std::string>& argv, bool capture_err = false);
// Waits for the program's end, then collects every child it left behind
// (all of them, down to the last, so none is mistaken for the next run's).
Finished Finish(const Started& started);
inline Finished Run(const std::vector<std::string>& argv, bool capture_err = false) {
  return Finish(Start(argv, capture_err));
}

// The program's own peak resident memory so far (VmHWM), in 10^6 bytes, or
// -1 once it has ended. wait4()'s ru_maxrss will not do for a program started
// vfork-style, as posix_spawn() starts it: at its execve() it takes over the
// peak of the memory it shared with this driver.
double PeakResidentMb(pid_t pid);

// "VERDICT, Memory: 1.234M, Time: user: 0.150s, system: 0.020s, real: 0.180s"
struct Report {
  std::string verdict;
  double memory_mb = 0, user_s = 0, system_s = 0, real_s = 0;
};
// Parses the last line of the runner's standard error.
bool ParseReport(const std::string& err, Report* report);

#endif  // ZORVIK_BENCH_PROCESSES_H
