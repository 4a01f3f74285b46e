/*
 * Turns the text of a /proc stat file into a ProcStat, read either by path or through a descriptor
 * kept open, and finds a process's heap start in the same text. Fields are located after the last
 * ')', so a command name holding spaces or parentheses cannot shift them.
 */
#include "proc_stat.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "proc_file.h"

namespace platform {

bool ParseProcStat(const char* text, ProcStat* stat) {
  // The command name in parentheses may hold anything; the fields after it
  // are counted from the state, field 3.
  const char* fields = strrchr(text, ')');
  char state;
  int parent;
  unsigned long long children_minor, children_major, user, kernel, children_user,
      children_kernel, start;
  long threads;
  // False unless all ten wanted fields convert.
  if (fields == nullptr ||
      sscanf(fields + 1,
             " %c %d %*d %*d %*d %*d %*u %*u %llu %*u %llu %llu %llu %llu %llu %*d %*d %ld %*d "
             "%llu",
             &state, &parent, &children_minor, &children_major, &user, &kernel, &children_user,
             &children_kernel, &threads, &start) != 10) {
    return false;
  }
  stat->state = state;
  stat->parent = parent;
  stat->children_minor_faults = children_minor;
  stat->children_major_faults = children_major;
  stat->user_ticks = user;
  stat->kernel_ticks = kernel;
  stat->children_user_ticks = children_user;
  stat->children_kernel_ticks = children_kernel;
  stat->threads = threads;
  stat->start_ticks = start;
  // The exit status is field 52, the last but for any the kernel adds.
  const char* field = fields + 2;
  // Each step moves past one space: starting at field 3, 49 steps reach field 52; a shorter line
  // leaves `field` null and the status 0.
  for (int n = 3; n < 52 && field != nullptr; ++n) {
    field = strchr(field, ' ');
    if (field != nullptr) ++field;
  }
  stat->exit_status = field != nullptr ? atoi(field) : 0;
  return true;
}

uint64_t ReadHeapStart(int dir_fd, const char* path) {
  char text[1024];
  if (ReadProcFile(dir_fd, path, text, sizeof text) <= 0) return 0;
  const char* field = strrchr(text, ')');
  if (field == nullptr) return 0;
  // From the state, field 3, to start_brk, field 47.
  for (int skipped = 0; skipped < 45; ++skipped) {
    field = strchr(field + 1, ' ');
    if (field == nullptr) return 0;
  }
  return strtoull(field + 1, nullptr, 10);
}

// An empty or unreadable file gives false, as does text that does not parse.
bool ReadProcStat(int dir_fd, const char* path, ProcStat* stat) {
  char text[1024];
  return ReadProcFile(dir_fd, path, text, sizeof text) > 0 && ParseProcStat(text, stat);
}

bool ReadKeptProcStat(int fd, ProcStat* stat) {
  char text[1024];
  return ReadKeptProcFile(fd, text, sizeof text) > 0 && ParseProcStat(text, stat);
}

}  // namespace platform
