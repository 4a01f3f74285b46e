#include "tree_cpu.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "proc_file.h"
#include "proc_stat.h"

namespace platform {

struct TreeCpu::Member {
  pid_t pid = 0;
  pid_t parent = 0;
  bool is_root = false;
  int pidfd = -1;  // the root's, once it has ended: its rusage is read through it
  uint64_t start_ticks = 0;  // with the pid, names this process and no later one
  enum class State { kRunning, kEnded, kZombie, kReaped } state = State::kRunning;
  CpuSplit own;     // its own time, at its last reading (not the root's)
  CpuSplit reaped;  // the time of the children it reaped, theirs included
};

struct TreeCpu::Note {
  enum class Kind { kAdd, kAtExit, kEnded, kReapedHere };
  explicit Note(Kind what) : kind(what) {}
  Kind kind;
  size_t index = 0;
  pid_t pid = 0, parent = 0;
  int pidfd = -1;
  uint64_t start_ticks = 0;
  bool is_root = false;
  CpuSplit own, reaped;  // kAtExit: read then; kReapedHere: the wait's rusage
};

namespace {

uint64_t Nanoseconds(const timeval& time) {
  return static_cast<uint64_t>(time.tv_sec) * 1000000000u +
         static_cast<uint64_t>(time.tv_usec) * 1000u;
}

uint64_t TicksToNs(uint64_t ticks) {
  static const uint64_t tick_ns = 1000000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return ticks * tick_ns;
}

// What the process's stat file says, if it is still the process that
// started at `start_ticks`.
enum class Seen { kRead, kReaped, kUnread };
Seen ReadStatOf(pid_t pid, uint64_t start_ticks, ProcStat* stat) {
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  if (!ReadProcStat(AT_FDCWD, path, stat)) {
    return errno == ENOENT || errno == ESRCH ? Seen::kReaped : Seen::kUnread;
  }
  // A pid is given to another process only once its holder is reaped.
  return stat->start_ticks == start_ticks ? Seen::kRead : Seen::kReaped;
}

// The times of the children the process reaped, from its stat file. The
// kernel keeps them in nanoseconds and shows them cut to whole ticks: short
// by less than a tick each, until the process is reaped in turn and they
// move on whole.
void KeepReaped(const ProcStat& stat, CpuSplit* reaped) {
  reaped->user_ns = std::max(reaped->user_ns, TicksToNs(stat.children_user_ticks));
  reaped->kernel_ns = std::max(reaped->kernel_ns, TicksToNs(stat.children_kernel_ticks));
}

// Whether process `pid` ignores SIGCHLD: the kernel then reaps its
// children as they end, and adds their times to no one.
bool IgnoresChildren(pid_t pid) {
  char path[32], text[2048];
  snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(pid));
  if (ReadProcFile(AT_FDCWD, path, text, sizeof text) <= 0) return false;
  const char* line = strstr(text, "\nSigIgn:");
  if (line == nullptr) return false;
  const unsigned long long ignored = strtoull(line + 8, nullptr, 16);
  return (ignored >> (SIGCHLD - 1)) & 1;
}

void Add(CpuSplit* sum, const CpuSplit& part) {
  sum->user_ns += part.user_ns;
  sum->kernel_ns += part.kernel_ns;
}

}  // namespace

TreeCpu::TreeCpu() = default;

TreeCpu::~TreeCpu() {
  for (const Note& note : notes_) {
    if (note.kind == Note::Kind::kEnded) close(note.pidfd);
  }
  for (const auto& member : members_) {
    if (member != nullptr && member->pidfd >= 0) close(member->pidfd);
  }
}

void TreeCpu::Add(size_t index, pid_t pid, pid_t parent, uint64_t start_ticks, bool is_root) {
  Note note(Note::Kind::kAdd);
  note.index = index;
  note.pid = pid;
  note.parent = parent;
  note.start_ticks = start_ticks;
  note.is_root = is_root;
  std::lock_guard<std::mutex> hold(notes_lock_);
  notes_.push_back(note);
}

void TreeCpu::ReadAtExit(size_t index, pid_t pid) {
  // Stopped in its call, it is not reaped: its pid is its own.
  Note note(Note::Kind::kAtExit);
  note.index = index;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  ProcStat stat;
  if (!ReadCpuSplit(pid, &note.own) || !ReadProcStat(AT_FDCWD, path, &stat)) return;
  KeepReaped(stat, &note.reaped);
  std::lock_guard<std::mutex> hold(notes_lock_);
  notes_.push_back(note);
}

void TreeCpu::Ended(size_t index, int pidfd) {
  Note note(Note::Kind::kEnded);
  note.index = index;
  note.pidfd = pidfd;
  std::lock_guard<std::mutex> hold(notes_lock_);
  notes_.push_back(note);
}

void TreeCpu::ReapedHere(pid_t pid, const rusage& usage) {
  Note note(Note::Kind::kReapedHere);
  note.pid = pid;
  note.own.user_ns = Nanoseconds(usage.ru_utime);
  note.own.kernel_ns = Nanoseconds(usage.ru_stime);
  std::lock_guard<std::mutex> hold(notes_lock_);
  notes_.push_back(note);
}

void TreeCpu::TakeNotes() {
  std::vector<Note> notes;
  {
    std::lock_guard<std::mutex> hold(notes_lock_);
    notes.swap(notes_);
  }
  for (const Note& note : notes) Apply(note);
}

void TreeCpu::Apply(const Note& note) {
  Member* member = nullptr;
  if (note.kind == Note::Kind::kAdd) {
    auto added = std::make_unique<Member>();
    added->pid = note.pid;
    added->parent = note.parent;
    added->is_root = note.is_root;
    added->start_ticks = note.start_ticks;
    if (members_.size() <= note.index) members_.resize(note.index + 1);
    counting_[note.pid] = note.index;
    members_[note.index] = std::move(added);
    return;
  }
  if (note.kind == Note::Kind::kReapedHere) {
    const auto found = counting_.find(note.pid);
    if (found != counting_.end()) member = members_[found->second].get();
  } else if (note.index < members_.size()) {
    member = members_[note.index].get();
  }
  switch (note.kind) {
    case Note::Kind::kAdd:
      break;
    case Note::Kind::kAtExit:
      if (member != nullptr && member->state == Member::State::kRunning) {
        KeepCpuSplit(&member->own, note.own.user_ns, note.own.kernel_ns);
        member->reaped.user_ns = std::max(member->reaped.user_ns, note.reaped.user_ns);
        member->reaped.kernel_ns = std::max(member->reaped.kernel_ns, note.reaped.kernel_ns);
      }
      break;
    case Note::Kind::kEnded:
      if (member == nullptr || member->state == Member::State::kReaped || !member->is_root) {
        close(note.pidfd);
      } else {
        member->pidfd = note.pidfd;
      }
      if (member == nullptr) break;
      // Read at the look that follows, as a zombie if it still is one.
      if (member->state == Member::State::kRunning) member->state = Member::State::kEnded;
      break;
    case Note::Kind::kReapedHere:
      // Exact, to the microsecond, whatever its reading said.
      ::platform::Add(&gone_, note.own);
      if (member != nullptr) {
        member->state = Member::State::kReaped;
        counting_.erase(member->pid);
      }
      break;
  }
}

// Its own time by its clock, then its stat file, which tells whether that
// was still its own (the pid may have been reaped and given to another
// meanwhile) and what its reaped children used. Only reads: no call that a
// watch around this runner stops for each process (a signal, even 0, is).
void TreeCpu::ReadLive(Member* member) {
  CpuSplit own = member->own;
  const bool own_read = member->is_root || ReadCpuSplit(member->pid, &own);
  ProcStat stat;
  switch (ReadStatOf(member->pid, member->start_ticks, &stat)) {
    case Seen::kRead:
      if (own_read) member->own = own;
      KeepReaped(stat, &member->reaped);
      break;
    case Seen::kReaped:
      Release(member);
      break;
    case Seen::kUnread:
      break;
  }
}

// The runner's own child, not reaped before the run ends: its rusage holds
// its children's times to the microsecond, besides its own, which is the
// process object's (read as here).
void TreeCpu::ReadRootAtEnd(Member* member) {
  ProcStat stat;
  siginfo_t info = {};
  rusage usage = {};
  CpuSplit own;
  if (ReadStatOf(member->pid, member->start_ticks, &stat) != Seen::kRead ||
      (stat.children_minor_faults == 0 && stat.children_major_faults == 0) ||
      syscall(SYS_waitid, P_PIDFD, member->pidfd, &info, WEXITED | WNOHANG | WNOWAIT, &usage) !=
          0 ||
      info.si_pid == 0 || !ReadCpuSplit(member->pid, &own)) {
    return;
  }
  const uint64_t user = Nanoseconds(usage.ru_utime), kernel = Nanoseconds(usage.ru_stime);
  member->reaped.user_ns = std::max(member->reaped.user_ns, user - std::min(user, own.user_ns));
  member->reaped.kernel_ns =
      std::max(member->reaped.kernel_ns, kernel - std::min(kernel, own.kernel_ns));
}

void TreeCpu::Release(Member* member) {
  if (member->state == Member::State::kReaped) return;
  member->state = Member::State::kReaped;
  counting_.erase(member->pid);
  // Reaped by its parent, a member, whose children's times now hold it;
  // unless that parent ignores SIGCHLD, and the kernel dropped it.
  if (IgnoresChildren(member->parent)) {
    ::platform::Add(&gone_, member->own);
    ::platform::Add(&gone_, member->reaped);
  }
}

CpuSplit TreeCpu::Look() {
  TakeNotes();
  CpuSplit total = gone_;
  for (const auto& entry : members_) {
    Member* member = entry.get();
    if (member == nullptr) continue;
    switch (member->state) {
      case Member::State::kRunning:
        ReadLive(member);
        break;
      case Member::State::kEnded:
        // Its last reading, final once it is a zombie.
        member->state = Member::State::kZombie;
        if (member->is_root) {
          ReadRootAtEnd(member);
        } else {
          ReadLive(member);
        }
        break;
      case Member::State::kZombie: {
        ProcStat stat;
        if (!member->is_root &&
            ReadStatOf(member->pid, member->start_ticks, &stat) == Seen::kReaped) {
          Release(member);
        }
        break;
      }
      case Member::State::kReaped:
        break;
    }
    if (member->state == Member::State::kReaped) continue;
    if (!member->is_root) ::platform::Add(&total, member->own);
    ::platform::Add(&total, member->reaped);
  }
  return total;
}

}  // namespace platform
