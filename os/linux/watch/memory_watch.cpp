// The watch of one child: the files its figures are read from, opened once
// its program runs, and closed with it; and its readings, kept.
#include "memory_watch.h"

#include <unistd.h>

#include <algorithm>

#include "notification_thread.h"
#include "proc_file.h"
#include "proc_status.h"
#include "resident_peak.h"

namespace platform {
namespace {

// Keeps a reading, and the peak with the stacks' share of it.
void Keep(MemoryWatch* watch, const MeterReading& reading) {
  watch->committed = reading.committed;
  watch->resident = reading.resident;
  // What a death is bounded by. A process whose memory is gone reads as
  // none, and one whose memory is being torn down as it dies reads its
  // pages going: the most pages of files and shared memory any reading of
  // its program found are kept, which never overstates the floor.
  if (reading.committed_whole != 0) {
    watch->committed_whole = reading.committed_whole;
    uint64_t shared = watch->resident_shared;
    while (reading.resident_shared > shared &&
           !watch->resident_shared.compare_exchange_weak(shared, reading.resident_shared)) {
    }
  }
  uint64_t peak = watch->peak_committed;
  while (reading.committed > peak) {
    if (watch->peak_committed.compare_exchange_weak(peak, reading.committed)) {
      watch->stacks_at_peak = reading.stacks_used;
      break;
    }
  }
}

}  // namespace

bool OpenWatchedChild(MemoryWatch* watch, pid_t pid) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  watch->status_fd = OpenProcFileAt(AT_FDCWD, path);
  return OpenMeter(&watch->meter, pid, true) && watch->status_fd >= 0;
}

void CloseWatchedChild(MemoryWatch* watch) {
  StopNotificationThread(watch);
  CloseMeter(&watch->meter);
  for (int* fd : {&watch->status_fd, &watch->listener}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

namespace {

// Keeps a floor on the figure that no reading saw (mapped_peak.h).
void KeepFloor(MemoryWatch* watch, uint64_t floor, const MeterReading& reading) {
  uint64_t peak = watch->peak_committed;
  while (floor > peak) {
    if (watch->peak_committed.compare_exchange_weak(peak, floor)) {
      watch->stacks_at_peak = std::min(reading.stacks_used, floor);
      break;
    }
  }
}

// A reading with the peak of the mappings read first; `sample`: the
// thread stacks read too.
bool ReadWithMappedPeak(MemoryWatch* watch, pid_t live_thread, bool sample) {
  std::lock_guard<std::mutex> hold(watch->mapped_peak.lock);
  ProcStatus status;
  const bool status_read = ReadKeptProcStatus(watch->status_fd, &status);
  MeterReading reading;
  const bool read = sample ? SampleMeter(&watch->meter, &reading)
                           : ReadMeter(&watch->meter, live_thread, &reading);
  if (!read) return false;
  Keep(watch, reading);
  if (!status_read) return true;
  KeepResidentPeak(status, &watch->resident_peak);
  // Under a tree brk is stopped; without a listener no call is seen, and
  // nothing bounds what the mappings lost unseen.
  if (watch->tree != nullptr || watch->listener < 0) return true;
  KeepFloor(watch,
            FloorAtReading(&watch->mapped_peak, status.mapped_peak, reading.mapped,
                           reading.committed_whole, reading.stacks_whole),
            reading);
  return true;
}

}  // namespace

bool ReadCommittedMemory(MemoryWatch* watch, pid_t live_thread) {
  MeterReading reading;
  if (!ReadMeter(&watch->meter, live_thread, &reading)) return false;
  Keep(watch, reading);
  return true;
}

bool ReadCommittedMemoryAndPeak(MemoryWatch* watch, pid_t live_thread) {
  return ReadWithMappedPeak(watch, live_thread, false);
}

bool SampleCommittedMemory(MemoryWatch* watch) { return ReadWithMappedPeak(watch, 0, true); }

}  // namespace platform
