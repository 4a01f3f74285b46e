// The CPU time of a whole tree, counted as the kernel moves it.
//
// A process's own time is exact while it exists (its CPU clock, running or
// a zombie); once it is reaped, its time, with the time of every child it
// reaped, is added to its reaper's cumulative children times (the stat
// file's cutime and cstime, the reaper's rusage of its children). So every
// member counts for its own time and its reaped children's, from its start
// until it is reaped, then no more: from then on its reaper, a member read
// before it, or this runner, which gets it exactly from the wait that
// reaps it, holds it. Nothing is counted twice, and a member never seen
// (one that started, ran and was reaped between two looks, as a worker
// started with CLONE_PARENT, whose parent is not the thread that made it)
// counts through its reaper all the same.
//
// The kernel drops the time of a process whose parent ignores SIGCHLD: it
// is reaped at its end and its time added to no one. Such a member keeps
// what it used at its last reading, at its exit call (which is stopped) or
// at the last look.
//
// The root, the direct child, counts here for its reaped children only:
// its own time is the process object's. The members are taken in the order
// seen, each before any process it starts, so that a look reads a reaper
// before what it may reap meanwhile (a reaping between the two readings
// can only hide a time until the next look, never count it twice).
//
// Any thread may tell of a member (its start, its exit call, its end): each
// note is queued under a lock held for no more than that. The looks, which
// read every member, are the runner's alone and take the notes in first:
// the answering thread never waits for a look, however long a starved
// runner takes over one.
#ifndef ZORVIK_PLATFORM_WATCH_TREE_CPU_H
#define ZORVIK_PLATFORM_WATCH_TREE_CPU_H

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cpu_split.h"

namespace platform {

class TreeCpu {
 public:
  TreeCpu();
  ~TreeCpu();
  TreeCpu(const TreeCpu&) = delete;
  TreeCpu& operator=(const TreeCpu&) = delete;

  // Any thread. A member is seen: `index` is its place in the order seen,
  // `parent` the process it is a child of, `start_ticks` its start time
  // (proc_stat.h).
  void Add(size_t index, pid_t pid, pid_t parent, uint64_t start_ticks, bool is_root);

  // Any thread. Member `index`, process `pid`, is making its exit call,
  // still stopped: reads what it used so far, which counts should its
  // parent ignore SIGCHLD.
  void ReadAtExit(size_t index, pid_t pid);

  // Any thread. The member is seen to have ended; its pidfd becomes this
  // object's (the root's is kept, to read its rusage).
  void Ended(size_t index, int pidfd);

  // Runner. It has reaped process `pid`, a child it adopted (a member or
  // not), whose rusage (its own and its children's) is `usage`.
  void ReapedHere(pid_t pid, const rusage& usage);

  // Runner. Reads every member still counting and returns the tree's time
  // but the root's own.
  CpuSplit Look();

 private:
  struct Member;
  struct Note;
  void TakeNotes();
  void Apply(const Note& note);
  void ReadLive(Member* member);
  void ReadRootAtEnd(Member* member);
  void Release(Member* member);

  std::mutex notes_lock_;
  std::vector<Note> notes_;  // told, not yet taken in
  // Runner's alone, from here on.
  std::vector<std::unique_ptr<Member>> members_;
  std::unordered_map<pid_t, size_t> counting_;  // members not yet reaped, by pid
  // What reaped members hold that no member counts any more: those this
  // runner reaped, and those whose times the kernel dropped.
  CpuSplit gone_;
};

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_TREE_CPU_H
