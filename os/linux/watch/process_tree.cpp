#include "process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "cpu_split.h"
#include "ending_signal.h"
#include "meter.h"
#include "monotonic_clock.h"
#include "proc_file.h"
#include "proc_stat.h"
#include "tree_cpu.h"
#include "os/run_limits.h"
#include "watch_failure.h"

namespace platform {
namespace {

struct Member {
  size_t index = 0;  // in the order seen
  pid_t pid = 0;
  bool is_root = false;
  int pidfd = -1;  // readable once it has ended
  // Its figure, read as the root's is, thread stacks by use; the root's own
  // is the watch's.
  Meter meter;
  // The member whose memory it runs in (vfork(), CLONE_VM), or 0: it then
  // counts nothing of its own.
  pid_t shares_with = 0;
  // An execve() was let go on while it shared: it has memory of its own
  // once that call has done its work, not if it failed (as a search of
  // PATH fails for all candidates but one).
  bool sharing_unsure = false;
  // An execve() of it was let go on while others shared its memory: they
  // are left in the old memory once that call has done its work.
  bool leaving_sharers = false;
  bool dirty = true;       // a call may have changed its figure since its last reading
  bool gone = false;       // its memory is gone from the sum
  bool ended = false;      // seen ended: its pidfd is the CPU count's
  bool exit_called = false;  // seen making its last exit call
  bool killed = false;     // by EndTree or KillKnown
  uint64_t committed = 0;  // bytes, at its last reading
  // Under a limit, the most its calls let go on since its last reading may
  // have added to its figure, in bytes. A reading takes it in once the
  // figure has moved from `unread_from` (its figure as the first of those
  // calls was let go), or once the thread of the last of them has made
  // another call: until then the call may not have done its work.
  uint64_t unread = 0;
  uint64_t unread_from = 0;
  pid_t unread_caller = 0;  // 0 once that thread has made another call
  uint64_t readings = 0;   // of its figure, made under the tree's lock
  // The runner reads its figure at a sample without the tree's lock: its
  // files stay open until then.
  bool sampling = false;
  std::string command;  // when first seen, or since its last execve()
  bool command_stale = false;  // an execve() was let go on since
};

// A thread that started a process: its children are looked for at the
// next reading, until its call is known to have returned (it made another).
// Past this many at once, the rest are found at samples.
constexpr size_t kMostForkers = 4096;
struct Forker {
  pid_t thread;
  pid_t process;
  int started;    // calls that started a process, let go on
  bool returned;  // the last of them has returned
  // The figures of the copies it made (fork) not yet found, in bytes.
  uint64_t copies;
  // A process started with CLONE_PARENT is a child of the thread that
  // started `process`: then all the children of that one's process are
  // looked at, until the call has returned.
  pid_t parent;
};

}  // namespace

struct ProcessTree {
  std::mutex lock;
  pid_t root = 0;
  // In the order seen, the root first; each stays where it is, as the
  // answering thread's reading of its stacks holds on to it.
  std::vector<std::unique_ptr<Member>> members;
  std::unordered_map<pid_t, size_t> live;  // members not yet seen ended, by pid
  std::unordered_map<pid_t, pid_t> process_of;  // threads seen at calls
  std::vector<Forker> forkers;
  // Members that started a process in their memory beside themselves
  // (CLONE_PARENT): a process found later may share their memory without
  // being their child.
  std::vector<pid_t> beside_starters;
  // Members whose execve() was let go on while others shared their memory
  // (Member::leaving_sharers).
  std::vector<pid_t> left_by_exec;
  TreeCpu cpu;  // the CPU time of every member, the root's own excepted
  int ends = -1;  // epoll over the live members' pidfds
  // A descriptor kept in reserve, let go when the watch fails for want of
  // descriptors, so that the runner can still write its result as it ends
  // the run.
  int reserve = -1;
  bool given_up = false;  // the watch has failed: see Failed()
  bool kill_by_ids = false;  // see KillTreeByIds()
  bool command_lines = false;  // see KeepTreeCommandLines()
  bool root_gone = false;
  uint64_t root_committed = 0;  // bytes
  std::atomic<uint64_t> peak{0};  // bytes
  // A call whose growth may take the sum past the limit, let go on: the
  // member's index and the kernel's committed pages before it.
  bool growth_pending = false;
  size_t grown = 0;
  uint64_t grown_before = 0;
  size_t named = 0;  // members named to the runner so far
  std::atomic<bool> ended{false};  // EndTree is done
  int killed = 0;                  // members killed
  bool oversize_write_ended = false;  // a member died of SIGXFSZ
};

namespace {

// What /proc/PID/stat says of a process; false when it is gone.
bool ReadStatOf(pid_t pid, ProcStat* stat) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  return ReadProcStat(AT_FDCWD, path, stat);
}

std::string CommandLineOf(pid_t pid) {
  char path[32], text[4097];
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  const ssize_t n = ReadProcFile(AT_FDCWD, path, text, sizeof text);
  if (n <= 0) return "";
  // Its arguments, each ended by a NUL: joined by spaces.
  std::string line(text, static_cast<size_t>(n));
  while (!line.empty() && line.back() == '\0') line.pop_back();
  std::replace(line.begin(), line.end(), '\0', ' ');
  return line;
}

// The children of every thread of a process.
void ChildrenOf(pid_t pid, std::vector<pid_t>* children) {
  char path[48];
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  const int fd = OpenProcFileAt(AT_FDCWD, path);
  DIR* threads = fd >= 0 ? fdopendir(fd) : nullptr;
  if (threads == nullptr) {
    if (fd >= 0) close(fd);
    return;
  }
  while (const dirent* entry = readdir(threads)) {
    if (entry->d_name[0] == '.') continue;
    char file[64];
    snprintf(file, sizeof file, "/proc/%d/task/%d/children", static_cast<int>(pid),
             atoi(entry->d_name));
    ReadChildrenFile(file, children);
  }
  closedir(threads);
}

bool SameMemory(pid_t one, pid_t other) {
  return syscall(SYS_kcmp, one, other, KCMP_VM, 0, 0) == 0;
}

Member* FindLive(ProcessTree* tree, pid_t pid) {
  const auto found = tree->live.find(pid);
  return found == tree->live.end() ? nullptr : tree->members[found->second].get();
}

// After an execve() of a member that shared another's memory: whether it
// has memory of its own by now (the call is done), and if so, its own.
void SettleSharing(Member* member) {
  if (!member->sharing_unsure) return;
  if (!SameMemory(member->pid, member->shares_with)) {
    member->shares_with = 0;
    member->sharing_unsure = false;
  }
}

// Whether the member has a figure of its own to read now: not the root's
// (the watch's), not gone, and not sharing another's memory, which is
// settled first after an execve().
bool HasOwnFigure(Member* member) {
  SettleSharing(member);
  // Until it is settled, it is looked at again at each reading.
  member->dirty = member->sharing_unsure;
  return !member->is_root && !member->gone && member->shares_with == 0;
}

// Keeps a reading of the member's figure: its growth not read yet is
// taken in, unless the call that grew it may still be under way.
void KeepReading(Member* member, const MeterReading& reading) {
  member->committed = reading.committed;
  if (member->unread_caller == 0 || reading.committed != member->unread_from) {
    member->unread = 0;
    member->unread_caller = 0;
  }
  if (member->unread != 0) member->dirty = true;
}

// Reads a member's figure; `live_thread`, when not 0, a thread known to be
// alive, read through should its main thread have ended.
void ReadFigure(Member* member, pid_t live_thread = 0) {
  MeterReading reading;
  if (HasOwnFigure(member) && ReadMeter(&member->meter, live_thread, &reading)) {
    KeepReading(member, reading);
    ++member->readings;
  }
}

// The member whose memory `member` runs in: itself, unless it shares
// another's.
Member* OwnerOf(ProcessTree* tree, Member* member) {
  if (member->shares_with == 0) return member;
  Member* owner = FindLive(tree, member->shares_with);
  return owner != nullptr ? owner : member;
}

// The processes that shared the member's memory (not its own threads) keep
// it without the member: the first of them takes it over, to be read at
// the next reading, with the growth not read yet.
void HandOver(ProcessTree* tree, Member* member) {
  Member* heir = nullptr;
  for (auto& entry : tree->live) {
    Member& other = *tree->members[entry.second];
    if (other.shares_with != member->pid || other.gone) continue;
    if (heir == nullptr) {
      heir = &other;
      other.shares_with = 0;
      other.sharing_unsure = false;
      other.dirty = true;
      other.unread = member->unread;
      other.unread_from = member->unread_from;
      other.unread_caller = member->unread_caller;
    } else {
      other.shares_with = heir->pid;
    }
  }
}

// The member's memory is gone from the sum, but for those that shared it.
void MarkGone(ProcessTree* tree, Member* member) {
  if (member->gone) return;
  member->gone = true;
  if (member->is_root) tree->root_gone = true;
  if (member->shares_with == 0) HandOver(tree, member);
}

// After an execve() of a member that others shared memory with: once the
// call has done its work (the first of them no longer shares the member's
// memory), they are left in the old memory together. Looked at again at
// each reading until then; an execve() that failed leaves them as they
// were.
void SettleLeftByExec(ProcessTree* tree) {
  size_t kept = 0;
  for (pid_t pid : tree->left_by_exec) {
    Member* member = FindLive(tree, pid);
    if (member == nullptr || !member->leaving_sharers) continue;
    const Member* sharer = nullptr;
    for (const auto& entry : tree->live) {
      const Member& other = *tree->members[entry.second];
      // One that ran execve() itself meanwhile is settled on its own.
      if (other.shares_with == pid && !other.gone && !other.sharing_unsure) {
        sharer = &other;
        break;
      }
    }
    if (sharer != nullptr && SameMemory(sharer->pid, pid)) {
      tree->left_by_exec[kept++] = pid;
      continue;
    }
    member->leaving_sharers = false;
    if (sharer != nullptr) HandOver(tree, member);
  }
  tree->left_by_exec.resize(kept);
}

// The member is seen ended: its figure leaves the sum, its CPU time is what
// its zombie shows, if it is one still.
void MarkEnded(ProcessTree* tree, size_t index) {
  Member& member = *tree->members[index];
  if (member.ended) return;
  // One seen making its last exit call ended by it; one killed here, by
  // SIGKILL. Any other may have died of a write past its file size limit.
  if (!member.exit_called && !member.killed &&
      EndingSignal(member.pidfd, member.pid) == SIGXFSZ) {
    tree->oversize_write_ended = true;
  }
  MarkGone(tree, &member);
  member.ended = true;
  if (!member.sampling) CloseMeter(&member.meter);
  if (member.pidfd >= 0) {
    // The CPU count takes it: the root's tells its rusage at the end.
    epoll_ctl(tree->ends, EPOLL_CTL_DEL, member.pidfd, nullptr);
    tree->cpu.Ended(member.index, member.pidfd);
  }
  member.pidfd = -1;
  tree->live.erase(member.pid);
  auto& starters = tree->beside_starters;
  starters.erase(std::remove(starters.begin(), starters.end(), member.pid), starters.end());
  for (auto thread = tree->process_of.begin(); thread != tree->process_of.end();) {
    thread = thread->second == member.pid ? tree->process_of.erase(thread) : std::next(thread);
  }
}

// Takes in the ends that came since the last look; `timeout_ms` to wait for
// one.
void TakeEnds(ProcessTree* tree, int timeout_ms = 0) {
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(tree->ends, events, 64, timeout_ms);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) MarkEnded(tree, static_cast<size_t>(events[i].data.u64));
    if (n < 64) return;
    timeout_ms = 0;
  }
}

// Whether the watch has failed (watch_failure.h). The run is ending with
// that failure: the tree takes in and reads nothing more, and lets go of
// the files its figures are read from, and of the reserve, so that the
// runner can still end the tree (each member's pidfd is kept for that) and
// write its result.
bool Failed(ProcessTree* tree) {
  if (WatchFailure() == 0) return false;
  if (tree->given_up) return true;
  tree->given_up = true;
  for (const auto& member : tree->members) {
    if (!member->sampling) CloseMeter(&member->meter);
  }
  if (tree->reserve >= 0) close(tree->reserve);
  tree->reserve = -1;
  return true;
}

// Adds a process not seen before; null when it is gone already, or when
// it cannot be watched (kept as the watch's failure).
Member* Add(ProcessTree* tree, pid_t pid, bool is_root = false) {
  if (Failed(tree)) return nullptr;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    NoteOpenFailure();
    Failed(tree);
    return nullptr;
  }
  ProcStat stat;
  if (!ReadStatOf(pid, &stat) || stat.state == 'Z' || stat.state == 'X') {
    close(pidfd);
    return nullptr;
  }
  auto member = std::make_unique<Member>();
  member->index = tree->members.size();
  member->pid = pid;
  member->is_root = is_root;
  member->pidfd = pidfd;
  // One gone meanwhile reads nothing; its end comes through its pidfd.
  if (!is_root && !OpenMeter(&member->meter, pid, false) && Failed(tree)) {
    close(pidfd);
    return nullptr;
  }
  // A vfork() child runs in its parent's memory until its execve(); one
  // started with CLONE_PARENT too, in the memory of its parent's child
  // that started it.
  if (!is_root) {
    const Member* parent = FindLive(tree, stat.parent);
    const Member* in = parent != nullptr && SameMemory(pid, parent->pid) ? parent : nullptr;
    for (size_t i = 0; in == nullptr && i < tree->beside_starters.size(); ++i) {
      const Member* starter = FindLive(tree, tree->beside_starters[i]);
      if (starter != nullptr && SameMemory(pid, starter->pid)) in = starter;
    }
    if (in != nullptr) member->shares_with = in->shares_with != 0 ? in->shares_with : in->pid;
  }
  if (tree->command_lines) member->command = CommandLineOf(pid);
  epoll_event event = {};
  event.events = EPOLLIN;
  event.data.u64 = member->index;
  if (epoll_ctl(tree->ends, EPOLL_CTL_ADD, pidfd, &event) != 0) {
    // Its end would never be seen.
    NoteWatchFailure(errno);
    close(pidfd);
    CloseMeter(&member->meter);
    return nullptr;
  }
  tree->live[pid] = member->index;
  tree->cpu.Add(member->index, pid, stat.parent, stat.start_ticks, is_root);
  tree->members.push_back(std::move(member));
  return tree->members.back().get();
}

// Adds those of `pids` not seen yet; returns the ones added.
std::vector<pid_t> AddNew(ProcessTree* tree, const std::vector<pid_t>& pids) {
  std::vector<pid_t> added;
  for (pid_t pid : pids) {
    if (FindLive(tree, pid) == nullptr && Add(tree, pid) != nullptr) added.push_back(pid);
  }
  return added;
}

// A process of the tree seen at its first call, with those of its
// ancestors not seen yet, taken in first: where a start is let through
// unstopped, a copy may call before the copy that made it ever has. So
// the members stay in the order seen parent before child, as the CPU count
// reads them (tree_cpu.h), and a process in its parent's memory (vfork())
// is seen to share it. Every ancestor up to a member or the runner, which
// adopts the tree's orphans, is of the tree: a process's parent is the
// process that made it, or that one's parent (CLONE_PARENT), or the
// subreaper that adopted it. Null as Add.
Member* AddWithAncestors(ProcessTree* tree, pid_t pid) {
  constexpr size_t kMostAncestors = 64;  // beyond, found at the next sample
  std::vector<pid_t> unseen;
  pid_t at = pid;
  ProcStat stat;
  while (unseen.size() < kMostAncestors && ReadStatOf(at, &stat)) {
    if (stat.parent <= 1 || stat.parent == getpid() || FindLive(tree, stat.parent) != nullptr) {
      break;
    }
    unseen.push_back(stat.parent);
    at = stat.parent;
  }
  for (auto ancestor = unseen.rbegin(); ancestor != unseen.rend(); ++ancestor) {
    if (Add(tree, *ancestor) == nullptr && Failed(tree)) return nullptr;
  }
  return Add(tree, pid);
}

// The runner's children but the root: the tree's orphans it adopted.
std::vector<pid_t> Adopted(const ProcessTree* tree) {
  std::vector<pid_t> children;
  ChildrenOf(getpid(), &children);
  children.erase(std::remove(children.begin(), children.end(), tree->root), children.end());
  return children;
}

// Every process of the tree: the children of every live member and of the
// runner, and theirs in turn. With `held`, the tree's lock, the walk lets
// go of it while it reads the children of all it knows, and takes it again
// only to add what it found, once for each level of new processes: the
// answering thread never waits for a walk, however long a starved runner
// takes over it, and the runner waits for the lock a few times only.
void FindAll(ProcessTree* tree, std::unique_lock<std::mutex>* held = nullptr) {
  AddNew(tree, Adopted(tree));
  std::vector<pid_t> to_look;
  for (const auto& member : tree->live) to_look.push_back(member.first);
  while (!to_look.empty()) {
    if (held != nullptr) held->unlock();
    std::vector<std::vector<pid_t>> children(to_look.size());
    for (size_t i = 0; i < to_look.size(); ++i) ChildrenOf(to_look[i], &children[i]);
    if (held != nullptr) held->lock();
    if (Failed(tree)) return;
    std::vector<pid_t> added;
    for (size_t i = 0; i < to_look.size(); ++i) {
      if (children[i].empty()) continue;
      for (pid_t pid : AddNew(tree, children[i])) added.push_back(pid);
    }
    to_look.swap(added);
  }
  // Walked whole with the lock held, nothing a forker started can be
  // missed; otherwise one may have started a process since its parent was
  // looked at.
  if (held == nullptr) tree->forkers.clear();
}

// The children of the threads that started a process since the last look.
void FindForked(ProcessTree* tree) {
  size_t kept = 0;
  for (const Forker& forker : tree->forkers) {
    std::vector<pid_t> children;
    if (forker.parent != 0) {
      // Its parent's other children among them: kept until it has
      // returned.
      if (forker.parent == getpid()) {
        children = Adopted(tree);
      } else {
        ChildrenOf(forker.parent, &children);
      }
      AddNew(tree, children);
      if (!forker.returned) tree->forkers[kept++] = forker;
      continue;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(forker.process),
             static_cast<int>(forker.thread));
    // A thread that is gone has started nothing more: its children, if
    // any are left, are found at the next sample. One that lists as many
    // children as it started processes has nothing more to show.
    if (!ReadChildrenFile(path, &children)) continue;
    AddNew(tree, children);
    if (!forker.returned && children.size() < static_cast<size_t>(forker.started)) {
      tree->forkers[kept++] = forker;
    }
  }
  tree->forkers.resize(kept);
}

uint64_t Sum(const ProcessTree* tree) {
  uint64_t sum = tree->root_gone ? 0 : tree->root_committed;
  for (const auto& entry : tree->live) {
    const Member& member = *tree->members[entry.second];
    if (!member.is_root && !member.gone && member.shares_with == 0) sum += member.committed;
  }
  return sum;
}

// The most the sum may have grown since the members' last readings: the
// growth let go on in each, and the copies made but not yet found.
uint64_t Unread(const ProcessTree* tree) {
  uint64_t unread = 0;
  for (const auto& entry : tree->live) {
    const Member& member = *tree->members[entry.second];
    if (!member.is_root && !member.gone && member.shares_with == 0) unread += member.unread;
  }
  for (const Forker& forker : tree->forkers) unread += forker.copies;
  return unread;
}

// Keeps the peak of the sum, with `more` bytes that the tree holds beside
// its readings (a copy made now).
void KeepPeak(ProcessTree* tree, uint64_t more = 0) {
  const uint64_t sum = Sum(tree) + more;
  uint64_t peak = tree->peak;
  while (sum > peak && !tree->peak.compare_exchange_weak(peak, sum)) {
  }
}

// Reads every member a call may have changed since its last reading.
void ReadChanged(ProcessTree* tree) {
  SettleLeftByExec(tree);
  for (const auto& entry : tree->live) {
    Member& member = *tree->members[entry.second];
    if (member.dirty) ReadFigure(&member);
  }
}

// The process a calling thread belongs to: a live member's own pid, a
// thread seen before that is still that process's, or what its status
// says; 0 when it is gone.
pid_t ProcessOfCaller(ProcessTree* tree, pid_t caller) {
  if (tree->live.count(caller) != 0) return caller;
  const auto seen = tree->process_of.find(caller);
  if (seen != tree->process_of.end()) {
    char path[48];
    snprintf(path, sizeof path, "/proc/%d/task/%d", static_cast<int>(seen->second),
             static_cast<int>(caller));
    if (access(path, F_OK) == 0) return seen->second;
    tree->process_of.erase(seen);
  }
  char path[32], text[2048];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(caller));
  if (ReadProcFile(AT_FDCWD, path, text, sizeof text) <= 0) return 0;
  const char* line = strstr(text, "\nTgid:");
  const pid_t process = line != nullptr ? static_cast<pid_t>(atoi(line + 6)) : 0;
  if (process != 0 && process != caller) tree->process_of[caller] = process;
  return process;
}

// SIGKILL to a member, through its pidfd, or by its id (KillTreeByIds):
// an id names the member as long as it is not reaped, and the kernel gives
// an id again only once it has gone through every other, which the moment
// between that proof and the signal cannot see.
bool SendKill(const ProcessTree* tree, const Member& member) {
  if (!tree->kill_by_ids) {
    return syscall(SYS_pidfd_send_signal, member.pidfd, SIGKILL, nullptr, 0) == 0;
  }
  return MeterProcessUnreaped(&member.meter) && kill(member.pid, SIGKILL) == 0;
}

// Puts a member about to be killed at the idle policy, below every
// ordinary thread, where its id is still its own (as SendKill proves it):
// a tree that fills every CPU yields them at once to the runner, which
// still has its kills and its walk to make, and to whatever those wait
// for: a supervisor above, which stops every signal this runner sends. The
// processes a demoted one starts inherit its policy. Only its main thread:
// a look at each of its threads would cost more than it gains.
void Demote(const Member& member) {
  const sched_param none = {};
  if (MeterProcessUnreaped(&member.meter)) sched_setscheduler(member.pid, SCHED_IDLE, &none);
}

// Kills every live member but the root not killed yet, its figure read
// first (a pread, no more: every moment costs the CPU time of all the
// others); all of them demoted first, in one pass of calls that wait for
// nobody. Returns whether any is left alive.
bool KillLive(ProcessTree* tree) {
  for (const auto& entry : tree->live) {
    const Member& member = *tree->members[entry.second];
    if (!member.is_root && !member.killed) Demote(member);
  }
  bool any = false;
  for (const auto& entry : tree->live) {
    Member& member = *tree->members[entry.second];
    if (member.is_root) continue;
    any = true;
    if (member.killed) continue;
    ReadFigure(&member);
    if (SendKill(tree, member)) {
      member.killed = true;
      ++tree->killed;
    }
  }
  return any;
}

// When growth let go on and not read yet may take the sum past the limit:
// finds the copies made since the last look and reads every member grown
// since its last reading.
void ReadUnread(ProcessTree* tree) {
  if (Unread(tree) == 0) return;
  TakeEnds(tree);
  FindForked(tree);
  ReadChanged(tree);
  KeepPeak(tree);
}

// A copy the member's call makes (fork) holds the member's figure, which
// is read now: it counts from the call on, the kernel charging it then,
// and until it is found and read, among the growth not read yet, as it
// may end at once by a fault before any call. Under a limit, the sum is
// checked now with the copy in it (the breach is acted on, the call held).
void NoteCopy(ProcessTree* tree, pid_t caller, Member* member, uint64_t limit) {
  Member* owner = OwnerOf(tree, member);
  if (!owner->is_root) ReadFigure(owner, caller);
  const uint64_t copy = owner->is_root ? tree->root_committed : owner->committed;
  if (limit != 0 && Exceeds(Sum(tree) + Unread(tree) + copy, limit)) ReadUnread(tree);
  KeepPeak(tree, copy);
  for (Forker& forker : tree->forkers) {
    if (forker.thread == caller) forker.copies += copy;
  }
}

// A member started a process in its memory beside itself (CLONE_PARENT):
// processes found from then on are compared with it too.
void NoteBesideStarter(ProcessTree* tree, const Member* owner) {
  auto& starters = tree->beside_starters;
  if (std::find(starters.begin(), starters.end(), owner->pid) == starters.end()) {
    starters.push_back(owner->pid);
  }
}

// Whether other processes share the member's memory.
bool HasSharers(const ProcessTree* tree, const Member* member) {
  for (const auto& entry : tree->live) {
    const Member& other = *tree->members[entry.second];
    if (other.shares_with == member->pid && !other.gone) return true;
  }
  return false;
}

// Orphans the runner adopted that have ended are reaped: their CPU time,
// and that of the children they reaped, is what the wait tells.
void ReapAdopted(ProcessTree* tree) {
  for (pid_t pid : Adopted(tree)) {
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == 0) {
      continue;
    }
    const auto found = tree->live.find(pid);
    if (found != tree->live.end()) MarkEnded(tree, found->second);
    rusage usage = {};
    if (syscall(SYS_waitid, P_PID, pid, &info, WEXITED | WNOHANG, &usage) == 0 &&
        info.si_pid == pid) {
      tree->cpu.ReapedHere(pid, usage);
    }
  }
}

}  // namespace

ProcessTree* CreateProcessTree() {
  const int ends = epoll_create1(EPOLL_CLOEXEC);
  if (ends < 0) return nullptr;
  auto* tree = new ProcessTree;
  tree->ends = ends;
  tree->reserve = fcntl(ends, F_DUPFD_CLOEXEC, 0);
  return tree;
}

void DestroyProcessTree(ProcessTree* tree) {
  if (tree == nullptr) return;
  for (const auto& member : tree->members) {
    CloseMeter(&member->meter);
    if (member->pidfd >= 0) close(member->pidfd);
  }
  close(tree->ends);
  if (tree->reserve >= 0) close(tree->reserve);
  delete tree;
}

void KillTreeByIds(ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(tree->lock);
  tree->kill_by_ids = true;
}

void KeepTreeCommandLines(ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(tree->lock);
  tree->command_lines = true;
}

void SetTreeRoot(ProcessTree* tree, pid_t root) {
  std::lock_guard<std::mutex> hold(tree->lock);
  tree->root = root;
  Add(tree, root, true);
}

bool NoteTreeCall(ProcessTree* tree, pid_t caller, const StoppedCall& call,
                  const TreeCall& context) {
  std::lock_guard<std::mutex> hold(tree->lock);
  if (Failed(tree)) return false;
  const uint64_t limit = context.limit;
  tree->root_committed = context.root_committed;
  for (Forker& forker : tree->forkers) {
    if (forker.thread == caller) forker.returned = true;
  }
  const pid_t process = ProcessOfCaller(tree, caller);
  if (process != 0 && FindLive(tree, process) == nullptr &&
      AddWithAncestors(tree, process) == nullptr && Failed(tree)) {
    return false;
  }
  // Its last call has done its work.
  if (Member* member = process != 0 ? FindLive(tree, process) : nullptr) {
    Member* owner = OwnerOf(tree, member);
    if (owner->unread_caller == caller) owner->unread_caller = 0;
  }

  // Thread stacks count by use in every member, as in the root, whose own
  // are the watch's: those the call names or makes, and those whose used
  // pages it may drop, read first.
  bool drops_stack_pages = false;
  if (Member* member = process != 0 ? FindLive(tree, process) : nullptr) {
    Member* owner = OwnerOf(tree, member);
    if (!owner->is_root && !owner->gone) {
      NoteStacksOfCall(&owner->meter, caller, call);
      drops_stack_pages = ReadStacksBeforeCall(&owner->meter, caller, call);
    }
  }
  const bool may_end = call.exits_group || call.exits_thread;
  if (call.may_lower || drops_stack_pages || may_end) {
    TakeEnds(tree);
    FindForked(tree);
    Member* member = process != 0 ? FindLive(tree, process) : nullptr;
    if (member != nullptr) ReadFigure(OwnerOf(tree, member), caller);
    ReadChanged(tree);
    KeepPeak(tree);
  }
  if (context.started != Started::kNothing && process != 0) {
    // A process started beside the caller is its parent's child.
    pid_t parent = 0;
    ProcStat stat;
    if (context.beside_caller && ReadStatOf(process, &stat)) parent = stat.parent;
    auto forker = std::find_if(tree->forkers.begin(), tree->forkers.end(),
                               [caller](const Forker& f) { return f.thread == caller; });
    if (forker != tree->forkers.end()) {
      ++forker->started;
      forker->returned = false;
      if (parent != 0) forker->parent = parent;
    } else if (tree->forkers.size() < kMostForkers) {
      tree->forkers.push_back({caller, process, 1, false, 0, parent});
    }
  }
  Member* member = process != 0 ? FindLive(tree, process) : nullptr;
  if (member == nullptr) return false;
  // The child itself is seen before its program has its arguments in
  // place, and a forked copy reads as its parent until its execve(): the
  // command line is read again at its next call.
  if (tree->command_lines && (member->command.empty() || member->command_stale)) {
    const std::string now = CommandLineOf(member->pid);
    if (!now.empty()) member->command = now;
    member->command_stale = false;
  }
  if (context.started == Started::kCopy) NoteCopy(tree, caller, member, limit);
  if (context.started == Started::kSharerBeside) NoteBesideStarter(tree, OwnerOf(tree, member));
  if (may_end) {
    ProcStat stat;
    // Its last thread's end, or the whole group's: its memory goes, its CPU
    // time is all but final.
    if (call.exits_group || !ReadStatOf(member->pid, &stat) || stat.threads <= 1) {
      tree->cpu.ReadAtExit(member->index, member->pid);
      member->exit_called = true;
      MarkGone(tree, member);
    }
    return false;
  }
  if (call.replaces_memory) {
    member->command_stale = true;
    member->meter.last_break = 0;
    member->dirty = true;
    member->sharing_unsure = member->shares_with != 0;
    // Those that share its memory keep the old one.
    if (member->shares_with == 0 && !member->leaving_sharers && HasSharers(tree, member)) {
      member->leaving_sharers = true;
      tree->left_by_exec.push_back(member->pid);
    }
    return false;
  }

  // The member whose figure the call changes: the caller's, or the one
  // whose memory it shares.
  SettleLeftByExec(tree);
  SettleSharing(member);
  Member* owner = OwnerOf(tree, member);
  if (owner->is_root) return false;  // the watch's own figure
  const bool moves_break = call.is_break && call.address != 0;
  const uint64_t growth = moves_break ? BreakGrowth(&owner->meter, call.address) : call.growth;
  bool crosses = false;
  if (limit != 0 && growth != 0) {
    if (owner->dirty) ReadFigure(owner, caller);
    crosses = growth == kUnknownGrowth || Exceeds(Sum(tree) + Unread(tree) + growth, limit);
    if (crosses && growth != kUnknownGrowth) {
      ReadUnread(tree);
      crosses = Exceeds(Sum(tree) + Unread(tree) + growth, limit);
    }
    MappedPages before;
    if (crosses && PeekMappedPages(&owner->meter, &before)) {
      tree->growth_pending = true;
      tree->grown = owner->index;
      tree->grown_before = before.committed;
    }
  }
  if (call.changes_mappings) owner->dirty = true;
  if (limit != 0 && growth != 0) {
    if (owner->unread == 0) owner->unread_from = owner->committed;
    owner->unread = std::min(owner->unread + std::min(growth, limit), 2 * limit);
    owner->unread_caller = caller;
  }
  return crosses;
}

uint64_t TreePeak(const ProcessTree* tree) { return tree->peak; }

uint64_t TreeOthers(ProcessTree* tree, uint64_t room) {
  std::lock_guard<std::mutex> hold(tree->lock);
  const uint64_t root = tree->root_gone ? 0 : tree->root_committed;
  auto others = [tree, root] {
    const uint64_t sum = Sum(tree) + Unread(tree);
    return sum - std::min(sum, root);
  };
  if (others() > room && !Failed(tree)) ReadUnread(tree);
  return others();
}

void ReadTree(ProcessTree* tree, uint64_t root_committed) {
  std::lock_guard<std::mutex> hold(tree->lock);
  if (Failed(tree)) return;
  tree->root_committed = root_committed;
  TakeEnds(tree);
  ReadChanged(tree);
  KeepPeak(tree);
}

void ReadTreeAfterGrowth(ProcessTree* tree, uint64_t root_committed) {
  int statm = -1;
  uint64_t before = 0;
  {
    std::lock_guard<std::mutex> hold(tree->lock);
    if (Failed(tree) || !tree->growth_pending) return;
    tree->growth_pending = false;
    const Member& member = *tree->members[tree->grown];
    // Its own copy: the member may end, and its files close, meanwhile.
    if (member.meter.statm_fd >= 0) {
      statm = fcntl(member.meter.statm_fd, F_DUPFD_CLOEXEC, 0);
      if (statm < 0) NoteOpenFailure();
    }
    before = tree->grown_before;
  }
  if (statm < 0) return;
  AwaitFigureMove(statm, before);
  close(statm);
  ReadTree(tree, root_committed);
}

void SampleTree(ProcessTree* tree, uint64_t root_committed) {
  std::unique_lock<std::mutex> hold(tree->lock);
  if (Failed(tree)) return;
  tree->root_committed = root_committed;
  TakeEnds(tree);
  FindAll(tree, &hold);
  if (Failed(tree)) return;
  SettleLeftByExec(tree);
  // Each member's figure is read without the lock (a meter may be read by
  // both threads at once), and kept unless the answering thread has read
  // it meanwhile.
  struct Sampled {
    Member* member;
    uint64_t readings;
    bool read;
    MeterReading reading;
  };
  std::vector<Sampled> sampled;
  sampled.reserve(tree->live.size());
  for (const auto& entry : tree->live) {
    Member* member = tree->members[entry.second].get();
    if (!HasOwnFigure(member)) continue;
    member->sampling = true;
    sampled.push_back({member, member->readings, false, MeterReading()});
  }
  hold.unlock();
  for (Sampled& one : sampled) one.read = SampleMeter(&one.member->meter, &one.reading);
  hold.lock();
  for (const Sampled& one : sampled) {
    Member* member = one.member;
    member->sampling = false;
    if (member->ended || tree->given_up) {
      CloseMeter(&member->meter);
      continue;
    }
    if (one.read && member->readings == one.readings && !member->gone &&
        member->shares_with == 0) {
      KeepReading(member, one.reading);
    }
  }
  if (Failed(tree)) return;
  KeepPeak(tree);
}

void ReapTreeOrphans(ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(tree->lock);
  TakeEnds(tree);
  ReapAdopted(tree);
}

TreeFigures ReadTreeFigures(ProcessTree* tree) {
  TreeFigures figures;
  {
    std::lock_guard<std::mutex> hold(tree->lock);
    TakeEnds(tree);
    FindForked(tree);
    for (const auto& entry : tree->live) figures.live += entry.first != tree->root;
    figures.processes = static_cast<int>(tree->members.size());
  }
  // The look reads every member, without the tree's lock.
  const CpuSplit cpu = tree->cpu.Look();
  figures.user_ns = cpu.user_ns;
  figures.kernel_ns = cpu.kernel_ns;
  return figures;
}

void KillKnown(ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(tree->lock);
  TakeEnds(tree);
  FindForked(tree);
  KillLive(tree);
}

int EndTree(ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(tree->lock);
  constexpr int64_t kBoundNs = 5000000000;
  const int64_t give_up = MonotonicNs() + kBoundNs;
  // Each round kills every process found; those started meanwhile are found
  // in the next, among the runner's own children once their parents are
  // gone. The CPU time of each is read from its zombie, as it is seen
  // ended.
  for (;;) {
    TakeEnds(tree);
    FindAll(tree);
    const bool any = KillLive(tree);
    // Once the watch has failed, no process is taken in any more: those the
    // runner adopted are killed as they are, its own children, whose ids
    // stay theirs until they are reaped.
    if (Failed(tree)) {
      for (pid_t pid : Adopted(tree)) kill(pid, SIGKILL);
    }
    KeepPeak(tree);
    ReapAdopted(tree);
    const int64_t left_ms = (give_up - MonotonicNs()) / 1000000;
    if ((!any && Adopted(tree).empty()) || left_ms <= 0) break;
    TakeEnds(tree, static_cast<int>(std::min<int64_t>(left_ms, 10)));
  }
  tree->ended = true;
  return tree->killed;
}

bool TreeEnded(ProcessTree* tree) { return tree->ended; }

bool TreeEndedByOversizeWrite(ProcessTree* tree) {
  std::lock_guard<std::mutex> hold(tree->lock);
  TakeEnds(tree);
  return tree->oversize_write_ended;
}

bool TakeNewTreeProcess(ProcessTree* tree, pid_t* pid, std::string* command) {
  std::lock_guard<std::mutex> hold(tree->lock);
  if (tree->named == tree->members.size()) return false;
  Member& member = *tree->members[tree->named++];
  // As it reads now, should it have started its own program since it was
  // first seen (a forked copy reads as its parent until then).
  if (!member.ended) {
    const std::string now = CommandLineOf(member.pid);
    if (!now.empty()) member.command = now;
  }
  *pid = member.pid;
  *command = member.command;
  return true;
}

}  // namespace platform
