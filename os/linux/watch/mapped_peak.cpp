#include "mapped_peak.h"

#include <fcntl.h>

#include <algorithm>

#include "thread_place.h"

namespace platform {
namespace {

uint64_t SaturatedSum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

void NoteNextCall(MappedPeak* peak, pid_t thread) {
  std::lock_guard<std::mutex> hold(peak->lock);
  auto done = std::remove_if(peak->in_flight.begin(), peak->in_flight.end(),
                             [&](const MappedPeak::InFlight& call) {
                               if (call.thread != thread) return false;
                               peak->slack_done = SaturatedSum(peak->slack_done, call.slack);
                               return true;
                             });
  peak->in_flight.erase(done, peak->in_flight.end());
}

void NoteCallInFlight(MappedPeak* peak, pid_t thread, long number, uint64_t slack) {
  if (slack == 0) return;
  std::lock_guard<std::mutex> hold(peak->lock);
  for (MappedPeak::InFlight& call : peak->in_flight) {
    if (call.thread == thread) {
      // Its earlier call is done: it counts until the next reading.
      peak->slack_done = SaturatedSum(peak->slack_done, call.slack);
      call = {thread, number, slack};
      return;
    }
  }
  peak->in_flight.push_back({thread, number, slack});
}

void NoteCallNearHeap(MappedPeak* peak, uint64_t start, uint64_t end, uint64_t heap_start,
                      uint64_t heap_end) {
  if (start >= heap_end || end <= heap_start) return;
  std::lock_guard<std::mutex> hold(peak->lock);
  peak->heap_unsure = true;
}

uint64_t FloorAtReading(MappedPeak* peak, uint64_t mapped_peak, uint64_t mapped, uint64_t data,
                        uint64_t stacks_whole) {
  // No memory to read (its main thread has ended): the next reading that
  // has one tells, over the whole span since the last.
  if (mapped_peak == 0) return 0;
  uint64_t slack = peak->slack_done;
  peak->slack_done = 0;
  // A thread asleep in another call, or gone, is done with the call; one
  // that runs may still be in it, and one waiting in the filter may still
  // wait for this very call's answer (where the kernel shows that wait
  // alike before and after it is received): its next call tells.
  auto done = std::remove_if(peak->in_flight.begin(), peak->in_flight.end(),
                             [&](const MappedPeak::InFlight& call) {
                               slack = SaturatedSum(slack, call.slack);
                               return PlaceOfThread(AT_FDCWD, call.thread, call.number,
                                                    nullptr) == ThreadPlace::kElsewhere;
                             });
  peak->in_flight.erase(done, peak->in_flight.end());
  const bool risen = peak->last_peak != 0 && mapped_peak > peak->last_peak;
  // After a call that may have taken away anything (an execve among them,
  // which may land between the status read above and now, its new memory's
  // peak holding what the kernel mapped and unmapped for it), the next
  // reading only starts the span anew.
  peak->last_peak = slack == UINT64_MAX ? 0 : mapped_peak;
  if (!risen || peak->heap_unsure || slack == UINT64_MAX) return 0;
  const uint64_t uncounted = mapped > data ? mapped - data : 0;
  const uint64_t off = SaturatedSum(SaturatedSum(uncounted, stacks_whole), slack);
  return mapped_peak > off ? mapped_peak - off : 0;
}

}  // namespace platform
