// CProcess: the one child the runner supervises: its start, its figures,
// its verdict against the limits, its termination and the report line.
#ifndef ZORVIK_PROCESS_H
#define ZORVIK_PROCESS_H

#include <cstdint>
#include <cstdio>

#include "windows_api.h"

// Verdict bits.
enum { STATUS_MEMORY = 1, STATUS_TIME = 2 };

class CProcess {
 public:
  CProcess() : nTimeLimit(0), nMemLimit(0), nWallLimit(0) {}

  int start(char* szCommLine);
  void odczytajZuzycie();  // takes one sample
  void stop();
  void report(FILE* f);

  STARTUPINFOA si;
  PROCESS_INFORMATION pi;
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
  int nStatus;           // verdict bits
  const char* szStatus;  // verdict text
  int bFinished;         // the child has ended or has been terminated
};

// Opens the redirection file of standard stream n (0 input, 1 output,
// 2 error); ends the runner when it cannot.
HANDLE OpenStdHandle(int n);

// Writes the system's text for the last error to f and returns its code.
int PrintLastErrorMsg(FILE* f);

#endif  // ZORVIK_PROCESS_H
