/*
 * Lists the children of a process from /proc, taking each numbered entry's parent and state from
 * its stat file and its name from comm. RunningChildOf polls that list until a named child that
 * has not ended appears, and OpenDescriptorCount counts the entries of /proc/self/fd.
 * OrphanCatcher records this process's children first and only then makes it a child subreaper.
 * StillRunning, ReapEnded and the destructor act only on children missing from that record.
 */
#include "process_tree.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {

namespace {

// Empty text is not a number; otherwise every character must be a digit, so "1234" passes while
// "self", "." and ".." are skipped.
bool IsNumber(const char* text) {
  return *text != '\0' && strspn(text, "0123456789") == strlen(text);
}

}  // namespace

std::vector<ProcessEntry> ChildrenOf(pid_t parent) {
  std::vector<ProcessEntry> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    ADD_FAILURE() << "opendir /proc: " << strerror(errno);
    return children;
  }
  while (dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    const std::string stat = ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    // The name in parentheses may hold anything; state and ppid follow it.
    const size_t close = stat.rfind(')');
    char state = 0;
    int ppid = 0;
    if (close == std::string::npos ||
        sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent) {
      continue;  // gone meanwhile, or someone else's
    }
    std::string name = ReadFile(std::string("/proc/") + entry->d_name + "/comm");
    // comm ends in a newline, dropped so the name compares equal to a plain program name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    children.push_back({static_cast<pid_t>(atoi(entry->d_name)), state, name});
  }
  closedir(proc);
  return children;
}

pid_t RunningChildOf(pid_t runner, const std::string& name) {
  // The bound counts only the 5 ms sleeps, 2000 rounds, not the time the scans take; a zombie is
  // passed over because it no longer runs.
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 5) {
    for (const ProcessEntry& child : ChildrenOf(runner)) {
      if (child.name == name && child.state != 'Z') return child.pid;
    }
    usleep(5000);
  }
  return 0;
}

int OpenDescriptorCount() {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) {
    ADD_FAILURE() << "opendir /proc/self/fd: " << strerror(errno);
    return -1;
  }
  int count = 0;
  while (dirent* entry = readdir(fds)) {
    if (IsNumber(entry->d_name)) ++count;
  }
  closedir(fds);
  return count - 1;  // the directory's own descriptor
}

OrphanCatcher::OrphanCatcher() {
  // Taken before the subreaper flag is set, so children present now are never counted as the
  // catcher's.
  for (const ProcessEntry& child : ChildrenOf(getpid())) before_.push_back(child.pid);
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    ADD_FAILURE() << "prctl PR_SET_CHILD_SUBREAPER: " << strerror(errno);
  }
}

OrphanCatcher::~OrphanCatcher() {
  // The flag is cleared first; then every child not in before_, whether adopted or started since,
  // is killed and reaped, and a zombie is only reaped.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (const ProcessEntry& child : ChildrenOf(getpid())) {
    if (std::find(before_.begin(), before_.end(), child.pid) != before_.end()) continue;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
  }
}

bool OrphanCatcher::ReapEnded(const std::string& name, rusage* usage) {
  for (const ProcessEntry& child : ChildrenOf(getpid())) {
    if (child.state == 'Z' && child.name == name &&
        std::find(before_.begin(), before_.end(), child.pid) == before_.end()) {
      // Only the first matching zombie is reaped; true only when wait4 returns that pid, with
      // usage filled for it.
      return wait4(child.pid, nullptr, 0, usage) == child.pid;
    }
  }
  return false;
}

std::vector<pid_t> OrphanCatcher::StillRunning() const {
  std::vector<pid_t> running;
  for (const ProcessEntry& child : ChildrenOf(getpid())) {
    if (child.state != 'Z' &&
        std::find(before_.begin(), before_.end(), child.pid) == before_.end()) {
      running.push_back(child.pid);
    }
  }
  return running;
}

}  // namespace zorvik_test
