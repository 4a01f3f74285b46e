#include "meter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "clone_args.h"
#include "monotonic_clock.h"
#include "proc_file.h"
#include "watch_failure.h"

namespace platform {

const uint64_t kPageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

namespace {

bool ReadStatm(int fd, StatmFigures* figures) {
  char buffer[256];
  if (ReadKeptProcFile(fd, buffer, sizeof buffer) < 0) return false;
  if (!ParseStatm(buffer, figures)) {
    errno = EIO;
    return false;
  }
  return true;
}

// The figures as one thread of the process sees them; false when that
// thread is gone or holds no memory any more.
bool ReadThreadStatm(int task_dir_fd, const char* thread, StatmFigures* figures) {
  char name[32];
  snprintf(name, sizeof name, "%s/statm", thread);
  const int fd = OpenProcFileAt(task_dir_fd, name);
  if (fd < 0) return false;
  const bool read = ReadStatm(fd, figures) && figures->size != 0;
  close(fd);
  return read;
}

// Once the main thread has ended, the figure read through another thread,
// `live_thread` first when given.
bool ReadThroughLiveThread(const Meter* meter, pid_t live_thread, StatmFigures* figures) {
  int task_dir_fd = meter->task_dir_fd;
  if (task_dir_fd < 0) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(meter->pid));
    task_dir_fd = OpenProcFileAt(AT_FDCWD, path);
    if (task_dir_fd < 0) return false;
  }
  bool read = false;
  if (live_thread > 0 && live_thread != meter->pid) {
    char name[16];
    snprintf(name, sizeof name, "%d", static_cast<int>(live_thread));
    read = ReadThreadStatm(task_dir_fd, name, figures);
  }
  if (!read) {
    ForEachThreadBut(task_dir_fd, meter->pid, [&](const char* thread) {
      read = ReadThreadStatm(task_dir_fd, thread, figures);
      return read;
    });
  }
  if (task_dir_fd != meter->task_dir_fd) close(task_dir_fd);
  return read;
}

// A call creating a thread in the process's memory names its stack: clone
// by its top, clone3 in a struct in the caller's memory (clone_args.h),
// which at worst names a range that then counts by use.
void NameThreadStack(Meter* meter, pid_t caller, const StoppedCall& described) {
  if (!described.stack_in_memory) {
    AddThreadStack(&meter->stacks, meter->pid, 0, described.stack, true);
    return;
  }
  CloneArgs arguments = {};
  if (!ReadCloneArgs(caller, described, &arguments)) return;
  if (!(arguments.flags & CLONE_VM) || arguments.stack_size == 0) return;
  const uint64_t end = arguments.stack + arguments.stack_size;
  if (end < arguments.stack) return;
  AddThreadStack(&meter->stacks, meter->pid, arguments.stack, end, false);
}

}  // namespace

bool ParseStatm(const char* text, StatmFigures* figures) {
  uint64_t fields[6];
  for (uint64_t& field : fields) {
    if (*text < '0' || *text > '9') return false;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
      const uint64_t digit = static_cast<uint64_t>(*text - '0');
      if (value > (UINT64_MAX - digit) / 10) return false;
      value = value * 10 + digit;
    }
    field = value;
    if (*text != ' ' && *text != '\n' && *text != '\0') return false;
    if (*text != '\0') ++text;
  }
  figures->size = fields[0];
  figures->resident = fields[1];
  figures->shared = fields[2];
  figures->data = fields[5];
  return true;
}

bool OpenMeter(Meter* meter, pid_t pid, bool all) {
  meter->pid = pid;
  meter->last_break = 0;
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/statm", static_cast<int>(pid));
  meter->statm_fd = OpenProcFileAt(AT_FDCWD, path);
  if (meter->statm_fd < 0) return false;
  if (!all) return true;
  snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
  meter->task_dir_fd = OpenProcFileAt(AT_FDCWD, path);
  snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(pid));
  meter->cmdline_fd = OpenProcFileAt(AT_FDCWD, path);
  return meter->task_dir_fd >= 0 && meter->cmdline_fd >= 0;
}

void CloseMeter(Meter* meter) {
  CloseThreadStacks(&meter->stacks);
  for (int* fd : {&meter->statm_fd, &meter->task_dir_fd, &meter->cmdline_fd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

bool ReadMeter(Meter* meter, pid_t live_thread, MeterReading* reading) {
  StatmFigures figures;
  if (!ReadStatm(meter->statm_fd, &figures)) return false;
  // A process whose memory is already released at its exit reads as zeros.
  if (figures.size == 0) ReadThroughLiveThread(meter, live_thread, &figures);
  uint64_t stack_pages = 0;
  bool stack_added = false;
  uint64_t off = StackPagesOff(&meter->stacks, &stack_pages, &stack_added);
  if (stack_added) {
    // The new stack's mapping is in the figure now.
    if (!ReadStatm(meter->statm_fd, &figures)) return false;
    if (figures.size == 0) ReadThroughLiveThread(meter, live_thread, &figures);
  }
  reading->stacks_whole = (off + stack_pages) * kPageSize;
  off = std::min<uint64_t>(off, figures.data);
  reading->committed = (figures.data - off) * kPageSize;
  reading->mapped = figures.size * kPageSize;
  reading->resident = figures.resident * kPageSize;
  reading->stacks_used = stack_pages * kPageSize;
  reading->resident_shared = figures.shared * kPageSize;
  reading->committed_whole = figures.data * kPageSize;
  return true;
}

bool MeterProcessUnreaped(const Meter* meter) {
  StatmFigures figures;
  return ReadStatm(meter->statm_fd, &figures);
}

bool SampleMeter(Meter* meter, MeterReading* reading) {
  ReadAllStacks(&meter->stacks);
  return ReadMeter(meter, 0, reading);
}

void NoteStacksOfCall(Meter* meter, pid_t caller, const StoppedCall& described) {
  NoteStackCall(&meter->stacks, meter->pid, caller, described.maps_stack,
                described.maps_writable_stack,
                described.gives_write ? described.touches_start : 0,
                described.gives_write ? described.touches_end : 0);
  if (described.names_stack) NameThreadStack(meter, caller, described);
  meter->fill_growth =
      described.fills_pages
          ? NoteStacksFilled(&meter->stacks, caller, described.touches_start, described.touches_end)
          : 0;
}

bool ReadStacksBeforeCall(Meter* meter, pid_t caller, const StoppedCall& described) {
  return described.touches_end != 0 &&
         ReadStacksBefore(&meter->stacks, caller, described.touches_start, described.touches_end,
                          described.unmaps);
}

uint64_t BreakGrowth(Meter* meter, uint64_t address) {
  const uint64_t last = meter->last_break;
  meter->last_break = address;
  if (last == 0) return kUnknownGrowth;
  return address > last ? address - last + kPageSize : 0;
}

bool PeekMappedPages(const Meter* meter, MappedPages* pages) {
  StatmFigures figures;
  if (!ReadStatm(meter->statm_fd, &figures)) return false;
  pages->mapped = figures.size;
  pages->committed = figures.data;
  return true;
}

void WaitForMappingCalls(const Meter* meter) {
  // The lock is wanted, not the byte. Reading the process's memory takes
  // it, even where nothing is mapped (address 0); its arguments' start,
  // which a process can make empty (PR_SET_MM_MAP), where its memory cannot
  // be read (a process that made itself not dumpable). After a failed read
  // the figure is read perhaps mid-call, which is still a reading.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(meter->pid));
  const int memory = open(path, O_RDONLY | O_CLOEXEC);
  char byte;
  if (memory >= 0) {
    const ssize_t ignored = pread(memory, &byte, 1, 0);
    (void)ignored;
    close(memory);
    return;
  }
  if (meter->cmdline_fd < 0) return;
  const ssize_t ignored = pread(meter->cmdline_fd, &byte, 1, 0);
  (void)ignored;
}

bool AwaitFigureMove(int statm_fd, uint64_t before_pages) {
  constexpr long kPauseNs = 10000;
  constexpr int64_t kBoundNs = 1000000;
  const int64_t give_up = MonotonicNs() + kBoundNs;
  for (;;) {
    const timespec pause = {0, kPauseNs};
    nanosleep(&pause, nullptr);
    StatmFigures figures;
    if (!ReadStatm(statm_fd, &figures)) return false;
    if (figures.data != before_pages) return true;
    if (MonotonicNs() >= give_up) return false;
  }
}

}  // namespace platform
