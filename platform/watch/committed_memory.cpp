#include "committed_memory.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "proc_file.h"
#include "thread_stacks.h"

namespace platform {

const uint64_t kPageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

namespace {

using Statm = StatmFigures;

bool ReadStatm(int fd, Statm* figures) {
  char buffer[256];
  const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n < 0) return false;
  buffer[n] = '\0';
  if (!ParseStatm(buffer, figures)) {
    errno = EIO;
    return false;
  }
  return true;
}

// The figures as one thread of the child sees them; false when that thread
// is gone or holds no memory any more.
bool ReadThreadStatm(const MemoryWatch* watch, const char* thread, Statm* figures) {
  char name[32];
  snprintf(name, sizeof name, "%s/statm", thread);
  const int fd = openat(watch->task_dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool read = ReadStatm(fd, figures) && figures->size != 0;
  close(fd);
  return read;
}

// Once the child's main thread has ended, its own entry reads zeros while the
// other threads go on using the same memory: the figure is then read through
// one of them, `live_thread` first when given.
bool ReadThroughLiveThread(const MemoryWatch* watch, pid_t live_thread, Statm* figures) {
  if (watch->task_dir_fd < 0) return false;
  char name[16];
  if (live_thread > 0 && live_thread != watch->pid) {
    snprintf(name, sizeof name, "%d", static_cast<int>(live_thread));
    if (ReadThreadStatm(watch, name, figures)) return true;
  }
  bool read = false;
  ForEachThreadBut(watch->task_dir_fd, watch->pid, [&](const char* thread) {
    read = ReadThreadStatm(watch, thread, figures);
    return read;
  });
  return read;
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
  figures->data = fields[5];
  return true;
}

bool PeekMappedPages(const MemoryWatch* watch, MappedPages* pages) {
  Statm figures;
  if (!ReadStatm(watch->statm_fd, &figures)) return false;
  pages->mapped = figures.size;
  pages->committed = figures.data;
  return true;
}

void WaitForMappingCalls(const MemoryWatch* watch) {
  // The lock is wanted, not the byte. Reading the child's memory takes it,
  // even where nothing is mapped (address 0); its arguments' start, which a
  // child can make empty (PR_SET_MM_MAP), where its memory cannot be read
  // (a child that made itself not dumpable). After a failed read the
  // figure is read perhaps mid-call, which is still a reading.
  char path[32];
  snprintf(path, sizeof path, "/proc/%d/mem", static_cast<int>(watch->pid));
  const int memory = open(path, O_RDONLY | O_CLOEXEC);
  char byte;
  if (memory >= 0) {
    const ssize_t ignored = pread(memory, &byte, 1, 0);
    (void)ignored;
    close(memory);
    return;
  }
  const ssize_t ignored = pread(watch->cmdline_fd, &byte, 1, 0);
  (void)ignored;
}

bool ReadCommittedMemory(MemoryWatch* watch, pid_t live_thread) {
  Statm figures;
  if (!ReadStatm(watch->statm_fd, &figures)) return false;
  if (figures.size == 0) {
    // A child whose memory is already released at its exit reads as zeros;
    // the peak keeps what was seen before.
    ReadThroughLiveThread(watch, live_thread, &figures);
  }
  // Thread stacks count by the pages they use (thread_stacks.h).
  uint64_t stack_pages = 0;
  const uint64_t off =
      std::min<uint64_t>(StackPagesOff(&watch->stacks, &stack_pages), figures.data);
  const uint64_t committed = (figures.data - off) * kPageSize;
  watch->committed = committed;
  watch->resident = figures.resident * kPageSize;
  uint64_t peak = watch->peak_committed;
  while (committed > peak) {
    if (watch->peak_committed.compare_exchange_weak(peak, committed)) {
      watch->stacks_at_peak = stack_pages * kPageSize;
      break;
    }
  }
  return true;
}

bool SampleCommittedMemory(MemoryWatch* watch) {
  ReadAllStacks(&watch->stacks);
  return ReadCommittedMemory(watch);
}

}  // namespace platform
