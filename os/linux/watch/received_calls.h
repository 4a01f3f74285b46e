// The calls taken from the listener and not yet answered, in the order
// they were taken, and which thread answers them.
//
// A call the filter stops can still be interrupted by a signal until it is
// taken from the listener (its caller then sees EINTR where the call alone
// never fails); once taken, only a fatal signal ends its wait. So a thread
// must be waiting in the receive whenever a call comes, also while another
// call is being answered (which may read /proc for milliseconds, or wait
// for another thread's call to land). The answering threads take turns:
// one that receives a call queues it, and answers the queue unless another
// thread answers it already, going back to the receive once it is empty.
// Calls are answered one at a time, as the watch's readings need.
#ifndef ZORVIK_PLATFORM_WATCH_RECEIVED_CALLS_H
#define ZORVIK_PLATFORM_WATCH_RECEIVED_CALLS_H

#include <linux/seccomp.h>
#include <sys/types.h>

#include <mutex>
#include <vector>

namespace platform {

struct ReceivedCalls {
  std::mutex lock;
  std::vector<seccomp_notif> ring;  // grows when full
  size_t first = 0, count = 0;
  bool answering = false;  // a thread answers the queue
};

// Receiving thread: queues the call. Returns true when the queue is now
// this thread's to answer (TakeReceivedCall until false), false when
// another thread answers it.
bool QueueReceivedCall(ReceivedCalls* calls, const seccomp_notif& call);

// Answering thread: takes the oldest queued call. Returns false, giving
// the answering up, once none is left.
bool TakeReceivedCall(ReceivedCalls* calls, seccomp_notif* call);

// Answering thread: whether a call of `thread` was taken and waits for its
// answer; its thread can do nothing until then.
bool HasReceivedCallOf(ReceivedCalls* calls, pid_t thread);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_RECEIVED_CALLS_H
