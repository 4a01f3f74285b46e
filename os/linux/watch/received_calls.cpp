#include "received_calls.h"

namespace platform {
namespace {

// As many calls as the child can make at once with a few threads: the ring
// grows past this only under many threads calling together.
constexpr size_t kFirstSize = 64;

}  // namespace

bool QueueReceivedCall(ReceivedCalls* calls, const seccomp_notif& call) {
  std::lock_guard<std::mutex> hold(calls->lock);
  std::vector<seccomp_notif>& ring = calls->ring;
  if (calls->count == ring.size()) {
    // Unrolled into a larger ring, oldest first.
    std::vector<seccomp_notif> larger(ring.empty() ? kFirstSize : 2 * ring.size());
    for (size_t i = 0; i < calls->count; ++i) larger[i] = ring[(calls->first + i) % ring.size()];
    ring.swap(larger);
    calls->first = 0;
  }
  ring[(calls->first + calls->count) % ring.size()] = call;
  ++calls->count;
  if (calls->answering) return false;
  calls->answering = true;
  return true;
}

bool TakeReceivedCall(ReceivedCalls* calls, seccomp_notif* call) {
  std::lock_guard<std::mutex> hold(calls->lock);
  if (calls->count == 0) {
    calls->answering = false;
    return false;
  }
  *call = calls->ring[calls->first];
  calls->first = (calls->first + 1) % calls->ring.size();
  --calls->count;
  return true;
}

bool HasReceivedCallOf(ReceivedCalls* calls, pid_t thread) {
  std::lock_guard<std::mutex> hold(calls->lock);
  for (size_t i = 0; i < calls->count; ++i) {
    const seccomp_notif& call = calls->ring[(calls->first + i) % calls->ring.size()];
    if (static_cast<pid_t>(call.pid) == thread) return true;
  }
  return false;
}

}  // namespace platform
