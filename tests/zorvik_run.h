// Runs the built zorvik as a real process and captures what it did.
#ifndef ZORVIK_TESTS_ZORVIK_RUN_H
#define ZORVIK_TESTS_ZORVIK_RUN_H

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace zorvik_test {

// The built runner, by its path.
extern const char* const kZorvik;
// The children, by name: RunZorvik puts the build's folder and the
// workload's first on the PATH that the runner searches (the workload's
// name, "test", is also a program of the system's).
extern const char* const kFixture;
extern const char* const kWorkload;
extern const char* const kBinDir;

struct RunResult {
  int exit_code = -1;  // the runner's exit code; -1 if it died of a signal
  std::string out;     // everything the runner and its child wrote to stdout
  std::string err;     // likewise for stderr
  rusage usage = {};   // the runner's own and that of the children it reaped
};

struct RunOptions {
  std::string input = "/dev/null";  // file given as the runner's stdin
  std::string directory;            // working directory; empty: the test's
  // A program (searched on PATH) and its arguments that run the runner, as
  // in {"setpriv", ..., "--"}; empty: the runner is started directly.
  std::vector<std::string> wrapper;
};

RunResult RunZorvik(const std::vector<std::string>& args, const RunOptions& options = {});

// The figures of a report line
// "V, Memory: 1.234M, Time: user: 0.150s, system: 0.020s, real: 0.180s".
struct Report {
  std::string verdict;
  double memory_mb = -1, user_s = -1, system_s = -1, real_s = -1;
};
// Parses the last line of `err`; fails the current test when it is not a
// report line.
Report LastReport(const std::string& err);
// Parses every line of `err` from line `first` on (counted from 0) as a
// report line; fails the current test for each that is not one.
std::vector<Report> ReportsFrom(const std::string& err, size_t first);
// The lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

// A fresh empty directory for one test, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The same in two halves, for runners that must run side by side.
struct StartedRun {
  pid_t pid = -1;  // -1: it could not be started (already a test failure)
  std::unique_ptr<TempDir> captures;
};
StartedRun StartZorvik(const std::vector<std::string>& args, const RunOptions& options = {});
// Waits for the runner's end; past timeout_ms (when not -1) kills it and
// fails the test, so that a runner that hangs cannot hang the suite.
RunResult FinishZorvik(StartedRun& run, int timeout_ms = -1);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_ZORVIK_RUN_H
