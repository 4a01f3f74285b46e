/*
 * Starts programs with posix_spawnp, optionally capturing their standard error through a pipe, and
 * collects exit status, wall time and CPU usage through wait4. Start must come before Finish,
 * which takes the recorded start time and pipe read end from the Started it returns. Finish drains
 * the pipe, reaps the program, then reaps whatever children it left to this process.
 * PeakResidentMb and ParseReport read figures from /proc and from the captured text, and any
 * failing system call ends the process through Fail.
 */
#include "processes.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "bench: %s: %s\n", what.c_str(), strerror(errno));
  exit(1);
}

int DevNull() {
  // Opened once and shared by every Start; dup2 in the spawn actions gives the child copies
  // without O_CLOEXEC.
  static const int fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("open /dev/null");
  return fd;
}

double Seconds(const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; }

Usage ToUsage(const rusage& usage) {
  Usage result;
  result.user_s = Seconds(usage.ru_utime);
  result.system_s = Seconds(usage.ru_stime);
  return result;
}

}  // namespace

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

double PeakResidentMb(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* status = fopen(path.c_str(), "r");
  if (status == nullptr) return -1;
  char line[256];
  double kilobytes = -1;  // a zombie has no memory, and no VmHWM line
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmHWM: %lf kB", &kilobytes) == 1) break;
  }
  fclose(status);
  // The kB value becomes 10^6 bytes, e.g. 2000 kB gives 2000 * 1024 / 1e6 = 2.048.
  return kilobytes < 0 ? -1 : kilobytes * 1024 / 1e6;
}

void BecomeSubreaper() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) Fail("prctl PR_SET_CHILD_SUBREAPER");
}

Started Start(const std::vector<std::string>& argv, bool capture_err) {
  Started started;
  int pipe_fds[2] = {-1, -1};
  if (capture_err && pipe2(pipe_fds, O_CLOEXEC) != 0) Fail("pipe2");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, DevNull(), 0);
  posix_spawn_file_actions_adddup2(&actions, DevNull(), 1);
  posix_spawn_file_actions_adddup2(&actions, capture_err ? pipe_fds[1] : DevNull(), 2);

  std::vector<char*> words;
  for (const std::string& word : argv) words.push_back(const_cast<char*>(word.c_str()));
  words.push_back(nullptr);

  started.start_ns = NowNs();
  const int error =
      posix_spawnp(&started.pid, words[0], &actions, nullptr, words.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    errno = error;
    Fail("start " + argv[0]);
  }
  if (capture_err) {
    // Closing the parent's write end lets Finish's read loop reach end-of-file once every holder
    // of the child's copy has closed it.
    close(pipe_fds[1]);
    started.err_fd = pipe_fds[0];
  }
  return started;
}

Finished Finish(const Started& started) {
  Finished finished;
  if (started.err_fd >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(started.err_fd, buffer, sizeof buffer)) > 0) finished.err.append(buffer, n);
    close(started.err_fd);
  }
  rusage usage;
  if (wait4(started.pid, &finished.status, 0, &usage) != started.pid) Fail("wait4");
  finished.wall_s = (NowNs() - started.start_ns) / 1e9;
  finished.own = ToUsage(usage);

  // The program has ended, so whatever it left behind is ours by now.
  int status;
  // Each orphan reaped overwrites `orphan`, so only the last one's usage is kept.
  while (wait4(-1, &status, 0, &usage) > 0) {
    finished.has_orphan = true;
    finished.orphan = ToUsage(usage);
  }
  if (errno != ECHILD) Fail("wait4 for a left-behind child");
  return finished;
}

bool ParseReport(const std::string& err, Report* report) {
  std::string text = err;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // With no newline, rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
  const std::string line = text.substr(text.rfind('\n') + 1);
  char verdict[16];
  // The width 15 keeps the verdict and its terminator within the 16-byte buffer.
  if (sscanf(line.c_str(), "%15[^,], Memory: %lfM, Time: user: %lfs, system: %lfs, real: %lfs",
             verdict, &report->memory_mb, &report->user_s, &report->system_s,
             &report->real_s) != 5) {
    return false;
  }
  report->verdict = verdict;
  return true;
}
