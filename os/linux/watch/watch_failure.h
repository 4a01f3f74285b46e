// A failure that leaves part of the run unwatched: a process whose figures
// cannot be read for want of a descriptor (EMFILE, ENFILE), or a stopped
// call that cannot be answered. Such a run's figures would be silently
// short, so the watch keeps the first failure for the runner, whose next
// sample ends the run with it instead of a report.
#ifndef ZORVIK_PLATFORM_WATCH_WATCH_FAILURE_H
#define ZORVIK_PLATFORM_WATCH_WATCH_FAILURE_H

namespace platform {

// Keeps `error` (an errno) unless a failure is kept already; any thread.
void NoteWatchFailure(int error);

// After a failed open(): keeps errno when it says that no descriptor was
// left. Other errors (the process is gone) are no failure of the watch.
// Leaves errno as it was.
void NoteOpenFailure();

// After answering a stopped call (listener.h): keeps errno when the answer
// failed for another reason than its caller gone meanwhile (ENOENT), as
// that call then waits for ever. Leaves errno as it was.
void NoteAnswerFailure(bool answered);

// The first failure kept, or 0.
int WatchFailure();

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_WATCH_FAILURE_H
