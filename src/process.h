// CProcess: the one child the runner supervises: its start, its figures,
// its verdict against the limits, its termination and the report line.
#ifndef ZORVIK_PROCESS_H
#define ZORVIK_PROCESS_H

#include <cstdint>
#include <cstdio>

#include "os/child.h"
#include "os/run_limits.h"

// Verdict bits.
enum { STATUS_MEMORY = 1, STATUS_TIME = 2, STATUS_OUTPUT = 4 };

// What made the runner stop the child.
enum {
  STOPPED_BY_MEMORY = 1,
  STOPPED_BY_TIME = 2,
  STOPPED_BY_WALL = 4,
  STOPPED_BY_SIGNAL = 8,
  STOPPED_BY_CPU = 16,
  STOPPED_BY_OUTPUT = 32,
};

class CProcess {
 public:
  CProcess()
      : nTimeLimit(0), nMemLimit(0), nWallLimit(0), nTaskLimit(0), nCpuLimit(0),
        nOutputLimit(0), bTree(false) {}

  // Starts the child; `bWatchLimits`: the limits end a wait as soon as one
  // is crossed, where the platform can tell.
  int start(char* szCommLine, bool bWatchLimits);
  // Waits for the child at most nTimeOutMs (os::kNoDeadline: no deadline).
  void wait(uint32_t nTimeOutMs);
  void odczytajZuzycie();  // takes one sample
  void stop();
  void report(FILE* f);
  // Once the child has ended or been stopped: ends what is left of its
  // tree (with -tree), whose figures the report then takes in, and lets
  // go of the watch.
  void endTree();
  // With -v, before the report: how much of the memory is thread stacks,
  // where the platform tells.
  void reportStacks(FILE* f);

  os::Child child;
  // The child's standard streams: the redirection files opened, or
  // os::kNoFile for the runner's own.
  os::File aStdFiles[3] = {os::kNoFile, os::kNoFile, os::kNoFile};
  long long nStartClock;
  // Figures and limits are 64-bit: 4 GB of memory, 49 days of CPU time and
  // 35.8 minutes of wall-clock time do not fit 32 bits.
  uint64_t nMemory;      // peak committed memory, bytes
  uint64_t nUserTime;    // milliseconds
  uint64_t nSystemTime;  // milliseconds
  uint64_t nRealTime;    // wall-clock milliseconds since the child was created
  uint64_t nTimeLimit;   // user-time limit, milliseconds; 0 for none
  uint64_t nMemLimit;    // memory limit, bytes; 0 for none
  uint64_t nWallLimit;   // wall-clock limit, milliseconds; 0 for none
  // Tasks of the tree at once (on Windows, processes); 0 for none. A task
  // past it fails to start, and the run goes on: no verdict.
  uint64_t nTaskLimit;
  uint64_t nCpuLimit;     // limit on user + system time, milliseconds; 0 for none
  // The largest regular file the child writes to as its standard output or
  // error, bytes; the limit itself once a process of the run was ended by a
  // write past it. Read only under a limit.
  uint64_t nOutput;
  // Output limit, bytes: no file the child writes grows past it, and one
  // that reaches it breaks it; 0 for none.
  uint64_t nOutputLimit;
  uint64_t nPeakResident;  // the child's peak resident set, bytes; 0 until read
  int nStatus;           // verdict bits
  int nStopReasons;      // STOPPED_BY_ bits; 0 when the child ended by itself
  const char* szStatus;  // verdict text
  int bFinished;         // the child has ended or has been terminated

  // With -tree: the child and every process it starts, whose figures the
  // ones above are.
  bool bTree;
  uint64_t nProcesses;        // processes seen, the child included
  uint64_t nActiveProcesses;  // still running at the latest sample
  uint64_t nLeftoversKilled;  // ended by endTree after the child ended by itself
  // Under the task limit: the most tasks at once and the starts refused;
  // -1 where the platform does not count them.
  int64_t nTasksPeak;
  int64_t nTasksRefused;

  // How memory was measured, known once the child has started.
  os::WatchMode watchMode;
  // How the child ended, once endTree has run: bEndingKnown false when the
  // system cannot tell.
  bool bEndingKnown = false;
  os::Ending ending;

 private:
  // The limits the figures break (run_limits.h).
  unsigned breaches() const;
  // Ends the runner after a failed step of the system's.
  [[noreturn]] void exitAfterFailure(const os::Failure& failure);
  void nameNewProcesses();
  void readOutput(const os::Figures& figures);
};

// Opens the redirection file of standard stream n (0 input, 1 output,
// 2 error); ends the runner when it cannot.
os::File OpenStdHandle(int n);

// Writes the message of a failed step to standard error, as printf would
// with these arguments. With PrintLastErrorMsg after it, this is the error
// that ends the run, as the result file gives it too.
void PrintStepMsg(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// A failed step that ends the runner: its message, then the system's text
// for the last error, then the exit code of a failed run.
[[noreturn]] void ExitAfterFailedStep(const char* szFormat, ...)
    __attribute__((format(printf, 1, 2)));

// The message of a step of the system's that failed: the runner's own text
// for the steps it names, else "Error in <step>: ". With PrintLastErrorMsg
// after it, the error that ends the run.
void PrintFailureMsg(const os::Failure& failure);

// Writes the system's text for the last error to f and returns its code.
int PrintLastErrorMsg(FILE* f);

#endif  // ZORVIK_PROCESS_H
