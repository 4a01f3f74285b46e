// The runner's own output: a message or report that could not be written
// makes the run a failure; and the error that ends a run.
#ifndef ZORVIK_OUTPUT_H
#define ZORVIK_OUTPUT_H

#include <cstdio>
#include <string>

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

// Adds to the message of the error that ends the run: what the runner wrote
// about a failed step, then the system's text.
void KeepRunError(const char* szText);

// The message kept so far.
const std::string& RunError();

// Called by FailedRunExitCode before the runner ends with its error (the
// result file, written with the error kept); none until one is set.
void OnFailedRun(void (*pfnHook)());

// The exit code of a runner ended by the error kept, whose code is nError;
// the hook set by OnFailedRun runs first.
int FailedRunExitCode(int nError);

#endif  // ZORVIK_OUTPUT_H
