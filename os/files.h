// The files the runner hands to its child as standard streams.
#ifndef ZORVIK_OS_FILES_H
#define ZORVIK_OS_FILES_H

#include <stdint.h>

#include "os/failure.h"

namespace os {

// An open file: a descriptor on Linux, a handle on Windows.
using File = intptr_t;
constexpr File kNoFile = -1;

// Opens the redirection file of standard stream n (0 input, 1 output,
// 2 error). An input file must exist and is shared with other readers; an
// output file is created or truncated and is the run's alone, so a second
// open of it fails (busy) and leaves it intact.
Failure OpenStdFile(int n, const char* path, File* file);

// Closes a file opened by OpenStdFile.
void CloseFile(File file);

// The size of `file` in bytes when it is a regular file; false for a
// device, a pipe, a terminal or a socket, which have none.
bool RegularFileSize(File file, uint64_t* bytes);

}  // namespace os

#endif  // ZORVIK_OS_FILES_H
