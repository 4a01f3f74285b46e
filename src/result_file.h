// -json <file>: the run's result as one JSON object, for programs to read.
// The file is made ready before the child starts, so that a path that
// cannot be written fails at once, and is written once the run has ended,
// however it ended: with the report's figures and how the child ended, or
// with the error that ended the run.
#ifndef ZORVIK_RESULT_FILE_H
#define ZORVIK_RESULT_FILE_H

#include "process.h"

// With -json: checks that its file can be written. A regular file, or a
// path where there is none yet, is replaced at the end by a whole new file,
// so it is tried whether a file can be made beside it; anything else (a
// device, a pipe, a symbolic link) is written in place, and opened now.
// On failure writes "Error during opening the json file: %s" and the
// system's text to standard error and returns the error's code; returns 0
// otherwise, and without -json. From then on a run ended by an error
// (FailedRunExitCode, output.h) writes the file with that error.
int OpenResultFile();

// With -json: writes the result file for the ended run `p`, or, when `p`
// is null, for a run ended by the error kept. A write that fails is kept as
// the runner's failed write (output.h), whose code the runner exits with.
void WriteResultFile(const CProcess* p);

#endif  // ZORVIK_RESULT_FILE_H
