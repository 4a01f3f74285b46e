// -json <file>: the run's result as one JSON object, for programs to read.
// The file is made ready before the child starts, so that a path that
// cannot be written fails at once, and is written once the run has ended,
// however it ended: with the report's figures and how the child ended, or
// with the error that ended the run.
#ifndef ZORVIK_RESULT_FILE_H
#define ZORVIK_RESULT_FILE_H

#include "process.h"

// With -json: makes its file ready to be written, before the child starts
// and before any redirection file is opened (os/result_store.h: what
// is replaced, what is written in place, and what a reader may find). On
// failure, a -json file that names a redirection file too included, writes
// "Error during opening the json file: %s" and the system's text to
// standard error and returns the error's code; returns 0 otherwise, and
// without -json. From then on a run ended by an error (FailedRunExitCode,
// output.h) writes the file with that error.
int OpenResultFile();

// With -json: writes the result file for the ended run `p`, or, when `p`
// is null, for a run ended by the error kept; once the child, and with
// -tree every process of its tree, has ended, as a process still running
// could replace the file. A write that fails is written to standard error,
// "Error during writing the json file (step): %s" and the system's text,
// and kept as the runner's failed write (output.h), whose code the runner
// exits with.
void WriteResultFile(const CProcess* p);

#endif  // ZORVIK_RESULT_FILE_H
