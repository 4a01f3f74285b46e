// The child and every process descended from it, measured as one: the peak
// over time of the sum of their committed figures, and the CPU time of
// them all, ended ones included.
//
// Every process the child starts inherits its filter, so each of their
// calls that changes a figure reaches the answering thread as the child's
// own do. Under a memory, task or CPU time limit the calls that start a
// process are stopped too, as a forked copy raises the sum by the figure
// it copies, a process is a task, and its CPU time counts from its start;
// without, they are let through, as a stopped call
// can fail with EINTR where alone it never does. A process is a member
// from the first time it is seen: at its first call (with those of its
// ancestors not seen yet), among the children of the thread that forked it
// where that fork was stopped, or at a sample among the children of a
// member or of the runner, which adopts the tree's orphans. Processes
// sharing one memory (vfork(), CLONE_VM, CLONE_PARENT too) count once; which
// share is settled again after any member's execve(), which leaves the
// others in the old memory, and at the end of any of them.
//
// The sum is read at each call of a member that may lower its figure: that
// member is read, and every member whose figure a call may have changed
// since its last reading; the others' figures stand, as nothing changed
// them. Under a limit, a raising call is checked against the sum with the
// growth let go on in every member since its last reading, and the copies
// forks made: when those may cross, the members they are in are read
// first, so that a member that grows and dies of a fault without a call
// between is never left out. A member's end is seen through its pidfd,
// its figure then gone from the sum. The CPU time of them all is counted
// as the kernel moves it from a reaped process to its reaper (tree_cpu.h).
//
// Every member's figure is read by the same rules as the direct child's
// (meter.h): thread stacks by use, and through a live thread once the main
// one has ended. The direct child, the root, is read by the watch itself
// (its CPU time by the process object); the tree adds the others.
#ifndef ZORVIK_PLATFORM_WATCH_PROCESS_TREE_H
#define ZORVIK_PLATFORM_WATCH_PROCESS_TREE_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "memory_filter.h"

namespace platform {

struct ProcessTree;

ProcessTree* CreateProcessTree();
void DestroyProcessTree(ProcessTree* tree);

// Runner, before the root's program runs.
void SetTreeRoot(ProcessTree* tree, pid_t root);

// Runner, before the root's program runs: the members are to be killed by
// their ids, not through their pidfds. For a runner that does not hold the
// child's listener because another supervisor above it does: that one
// stops every signal, to read the figure before a process may end, and at
// the end of a large tree that is a round trip per member through a
// supervisor that may be starved by that very tree (which is why members
// are demoted before they are killed, see KillKnown). A signal by id is
// the cheaper round trip: one sent through a pidfd is looked up in the
// sender's descriptors, as the call alone does not tell whether it names
// that supervisor.
void KillTreeByIds(ProcessTree* tree);

// Runner, before the root's program runs: each member's command line is
// read when it is first seen and after its execve(), for TakeNewTreeProcess.
// Without this none is read: reading one waits for any change of that
// process's mappings under way, a fork's among them, which a member starved
// of CPU by its own tree holds for as long as it waits for one (seconds,
// under 2,047 spinning processes), and the reader with it.
void KeepTreeCommandLines(ProcessTree* tree);

// What a call starts, as its flags say (clone3's as its arguments claim).
enum class Started {
  kNothing,       // no process: a thread, or no start at all
  kCopy,          // a process with a copy of the caller's memory (fork)
  kSharer,        // a process in the caller's memory (vfork, CLONE_VM)
  kSharerBeside,  // the same, given the caller's parent (CLONE_PARENT)
};

// A call of a process of the tree, as the answering thread knows it.
struct TreeCall {
  Started started = Started::kNothing;
  // The process started is the caller's parent's child (CLONE_PARENT).
  bool beside_caller = false;
  uint64_t root_committed = 0;  // the root's figure now, bytes
  // The most the root's calls let go on since its last reading may have
  // added to it, bytes.
  uint64_t root_unread = 0;
  uint64_t limit = 0;  // bytes; 0: none
};

// Answering thread: notes a call of `caller` (a thread of any process of
// the tree) before it is let go on. A copy the call makes counts from the
// call on, its figure the caller's now: the kernel charges it then, and it
// may end before anything reads it. Returns true when the call's growth
// may take the sum past the limit: the runner then reads again once the
// call is done.
bool NoteTreeCall(ProcessTree* tree, pid_t caller, const StoppedCall& call, const TreeCall& context);

// The peak of the sum so far, in bytes.
uint64_t TreePeak(const ProcessTree* tree);

// The sum but the root's figure, for a check of the root's growth: the
// others' last readings with the growth let go on in them since, in bytes.
// When that is more than `room`, those grown since their last reading are
// read first.
uint64_t TreeOthers(ProcessTree* tree, uint64_t room);

// Reads the members a call may have changed since their last reading, with
// the root's figure now, and keeps the peak.
void ReadTree(ProcessTree* tree, uint64_t root_committed);

// Runner's own thread, after NoteTreeCall returned true: reads the grown
// member once its call has done its work (or after a short bound).
void ReadTreeAfterGrowth(ProcessTree* tree, uint64_t root_committed);

// Runner, at a sample: finds every process of the tree and reads them all;
// `root_committed` is 0 once the root has ended. Reads only: the orphans
// the runner adopted are reaped by ReapTreeOrphans.
void SampleTree(ProcessTree* tree, uint64_t root_committed);

// Reaps the orphans the runner adopted that have ended, their figures
// taken first, as a sample does.
void ReapTreeOrphans(ProcessTree* tree);

// The tree's figures but the root's own.
struct TreeFigures {
  // Ended processes included, and the root's reaped children (tree_cpu.h).
  uint64_t user_ns = 0, kernel_ns = 0;
  int processes = 0;                    // distinct processes seen, the root included
  int live = 0;                         // still running, the root excluded
};
TreeFigures ReadTreeFigures(ProcessTree* tree);

// Runner: kills the processes of the tree seen so far but the root, at
// once, reading nothing of them but their figures. Each is first put at
// the idle policy (its main thread): a tree that fills every CPU then
// yields them to the runner's walk, and to a supervisor above that answers
// each of its kills.
void KillKnown(ProcessTree* tree);

// Runner: kills every process of the tree but the root, and those they
// start meanwhile, and reaps those the runner adopted; returns once none is
// left, or after a bound. Returns how many it killed.
int EndTree(ProcessTree* tree);

// Whether EndTree has ended the tree.
bool TreeEnded(ProcessTree* tree);

// Whether a process of the tree seen to end died of SIGXFSZ, a write past
// its file size limit, before it could be killed here.
bool TreeEndedByOversizeWrite(ProcessTree* tree);

// The next process seen but not yet named to the runner, with its command
// line; false when there is none.
bool TakeNewTreeProcess(ProcessTree* tree, pid_t* pid, std::string* command);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_WATCH_PROCESS_TREE_H
