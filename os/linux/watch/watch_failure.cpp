/*
 * Keeps the first watch failure in one atomic value, which any thread may set and the runner
 * reads.
 */
#include "watch_failure.h"

#include <errno.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int> first_failure{0};

}  // namespace

void NoteWatchFailure(int error) {
  int none = 0;
  // Stores only while the value is still 0, so a later failure never replaces the first one kept.
  first_failure.compare_exchange_strong(none, error);
}

void NoteOpenFailure() {
  if (errno == EMFILE || errno == ENFILE) NoteWatchFailure(errno);
}

void NoteAnswerFailure(bool answered) {
  if (!answered && errno != ENOENT) NoteWatchFailure(errno);
}

int WatchFailure() { return first_failure.load(); }

}  // namespace platform
