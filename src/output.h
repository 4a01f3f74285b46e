// The runner's own output: a message or report that could not be written
// makes the run a failure.
#ifndef ZORVIK_OUTPUT_H
#define ZORVIK_OUTPUT_H

#include <cstdio>

// To be called right after writing to f: keeps the errno of the first write
// to fail.
void CheckWrite(FILE* f);

// Keeps nError as the errno of a failed write of the runner's own output,
// unless one failed before.
void KeepWriteError(int nError);

// The exit code of a runner about to end with nCode: the errno of the first
// write to its standard output or error that failed, if any did, else nCode.
// Flushes standard output first, so that its last write is checked too.
int ExitCode(int nCode);

#endif  // ZORVIK_OUTPUT_H
