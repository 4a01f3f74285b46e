/*
 * Starts the built runner as a child process through posix_spawn, with its stdout and stderr
 * captured in files of a per-run temporary directory, then collects its exit status, resource
 * usage and captured text. StartZorvik and FinishZorvik split this so that several runners can
 * overlap, and RunZorvik calls them back to back. The StartedRun owns the capture directory, so
 * the files live until FinishZorvik reads them and vanish with the run object. LastReport and
 * ReportsFrom parse the runner's report lines from stderr and record a test failure instead of
 * throwing.
 */
#include "zorvik_run.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <gtest/gtest.h>

extern char** environ;

namespace zorvik_test {

const char* const kZorvik = ZORVIK_PATH;
const char* const kFixture = "fixture";
const char* const kWorkload = "test";
const char* const kBinDir = BIN_DIR;

// A missing or unreadable file gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/zorvik-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  // Without a directory there is nowhere to capture output, so the whole test program stops.
  if (made == nullptr) abort();
  path_ = made;
}

TempDir::~TempDir() { std::filesystem::remove_all(path_); }

StartedRun StartZorvik(const std::vector<std::string>& args, const RunOptions& options) {
  StartedRun run;
  run.captures = std::make_unique<TempDir>();
  const std::string out_path = run.captures->Path("stdout");
  const std::string err_path = run.captures->Path("stderr");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // File actions run in order in the child, so a relative input path opens against the test's
  // directory, before any chdir below.
  posix_spawn_file_actions_addopen(&actions, 0, options.input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
  }

  // argv is the wrapper's words, the runner's path, then args, ending in null; the pointers stay
  // valid while options and args live.
  std::vector<char*> argv;
  for (const std::string& word : options.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(const_cast<char*>(kZorvik));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // PATH is dropped and re-added with the build folder and the workload folder first, so "test"
  // resolves to the workload; an unset PATH falls back to "/usr/bin:/bin".
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (strncmp(*variable, "PATH=", 5) != 0) environment.push_back(*variable);
  }
  const char* path = getenv("PATH");
  environment.push_back(std::string("PATH=") + kBinDir + ":" + WORKLOAD_DIR + ":" +
                        (path ? path : "/usr/bin:/bin"));
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);

  // Whatever this test program was started with, the runner gets every
  // signal unblocked and acting by default, as from an interactive shell.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  // SIGKILL and SIGSTOP cannot have their actions reset, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const int error =
      options.wrapper.empty()
          ? posix_spawn(&run.pid, kZorvik, &actions, &attributes, argv.data(), envp.data())
          : posix_spawnp(&run.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // A pid of -1 makes FinishZorvik return a default result with exit_code -1.
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(error);
    run.pid = -1;
  }
  return run;
}

RunResult FinishZorvik(StartedRun& run, int timeout_ms) {
  RunResult result;
  if (run.pid < 0) return result;
  int status = 0;
  // A timeout of -1 blocks in wait4; otherwise it polls every 10 ms, so with timeout_ms 50 the
  // sixth empty poll, at waited_ms 50, kills the runner.
  for (int waited_ms = 0;; waited_ms += 10) {
    const pid_t ended = wait4(run.pid, &status, timeout_ms < 0 ? 0 : WNOHANG, &result.usage);
    if (ended == run.pid) break;
    if (ended < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << strerror(errno);
      return result;
    }
    if (ended == 0 && waited_ms >= timeout_ms) {
      ADD_FAILURE() << "the runner still runs after " << timeout_ms << " ms; killed";
      // The blocking waitpid reaps the killed runner so no zombie is left; the result keeps
      // exit_code -1 and empty text.
      kill(run.pid, SIGKILL);
      waitpid(run.pid, &status, 0);
      run.pid = -1;
      return result;
    }
    if (ended == 0) usleep(10000);
  }
  // Resetting pid keeps the same run from being waited for twice.
  run.pid = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadFile(run.captures->Path("stdout"));
  result.err = ReadFile(run.captures->Path("stderr"));
  return result;
}

RunResult RunZorvik(const std::vector<std::string>& args, const RunOptions& options) {
  StartedRun run = StartZorvik(args, options);
  return FinishZorvik(run);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

Report LastReport(const std::string& err) {
  Report report;
  const std::vector<std::string> lines = Lines(err);
  const std::string line = lines.empty() ? "" : lines.back();
  // %15[^,] reads at most 15 characters up to the first comma, which fits the 16-byte buffer with
  // its terminator.
  char verdict[16] = "";
  double memory, user, system, real;
  // Parsed loosely, then printed back in the exact format and compared.
  if (sscanf(line.c_str(), "%15[^,], Memory: %lfM, Time: user: %lfs, system: %lfs, real: %lfs",
             verdict, &memory, &user, &system, &real) == 5) {
    // "Memory: 1.2M" parses, but it prints back as "1.200M" and so is rejected.
    char again[256];
    snprintf(again, sizeof again, "%s, Memory: %.3fM, Time: user: %.3fs, system: %.3fs, real: %.3fs",
             verdict, memory, user, system, real);
    const std::string v = verdict;
    static const char* const kVerdicts[] = {"OK",  "ME",     "TLE",     "ME&TLE",
                                            "OLE", "ME&OLE", "TLE&OLE", "ME&TLE&OLE"};
    if (line == again && std::find(std::begin(kVerdicts), std::end(kVerdicts), v) !=
                             std::end(kVerdicts)) {
      report.verdict = v;
      report.memory_mb = memory;
      report.user_s = user;
      report.system_s = system;
      report.real_s = real;
      return report;
    }
  }
  // On failure the verdict stays empty and every figure stays -1.
  ADD_FAILURE() << "no report line at the end of:\n" << err;
  return report;
}

std::vector<Report> ReportsFrom(const std::string& err, size_t first) {
  std::vector<Report> reports;
  const std::vector<std::string> lines = Lines(err);
  // Each line is parsed alone as a one-line text, so each bad line adds its own failure; a first
  // past the end gives an empty vector.
  for (size_t i = first; i < lines.size(); ++i) reports.push_back(LastReport(lines[i] + "\n"));
  return reports;
}

}  // namespace zorvik_test
