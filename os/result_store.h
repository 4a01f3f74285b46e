// Where the -json file goes, and how it is written: once this program has
// ended, the regular file at its path holds this run's result, whole, or is
// not there at all. Never an older run's file, never one the child wrote:
// the child runs as the same user, and may write wherever this program may.
//
// A regular file, or a name with nothing there yet, is replaced at the end
// by a new file made beside it and renamed over it, so that a reader never
// sees half a result. The older file goes before the child starts. The new
// file is made in the folder the path named before the child started, held
// open since, so that a folder on the path moved or replaced meanwhile does
// not send the write elsewhere; its name is unpredictable, so that no name
// can be taken in advance. A path that no longer leads to the file written
// is an error; after any error, a file another put under the name in that
// folder is removed. (On Windows the folder is not held: the path is
// followed anew at the end.)
//
// Anything else (a device, a pipe, a symbolic link) is opened before the
// run, as one may block or vanish, and written in place; a regular file
// reached that way is emptied when opened and cut to the result's length
// when written.
//
// The write comes only once the child, and with -tree every process of its
// tree, has ended: a process still running could replace the file after.
#ifndef ZORVIK_OS_RESULT_STORE_H
#define ZORVIK_OS_RESULT_STORE_H

#include <string>
#include <vector>

#include "os/failure.h"

namespace os {

// Both name a failed step in words ("renaming it over its path"), for the
// runner's message about the -json file.
//
// Before the child starts, and before its redirection files are opened:
// makes ready to write `path`. `redirections` are the paths of the child's
// standard input, output and error files, those given. A path naming the
// same file as one of them (the same file, or the same name where there is
// none yet) is a busy file (EBUSY; on Windows, a sharing violation), and
// nothing is touched.
Failure PrepareResultStore(const char* path, const std::vector<const char*>& redirections);

// Once the run has ended: writes `text` as the whole file, once. On
// failure a replaced path is left with no regular file of another's.
Failure StoreResult(const std::string& text);

}  // namespace os

#endif  // ZORVIK_OS_RESULT_STORE_H
