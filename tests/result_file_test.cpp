// -json, end to end: the result file read back as JSON, as a grader or a CI
// job would read it, against the report line and the child's real end.
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

const std::vector<std::string> kMembers = {
    "verdict",       "memory_bytes",  "user_ms",       "system_ms",        "real_ms",
    "max_rss_bytes", "processes",     "leftovers_killed", "tasks_peak",    "tasks_refused",
    "exit_code",     "signal",        "core_dumped",   "stopped_by",       "runner_signal",
    "watch",         "watch_reason",  "command",       "error"};

// A run's result file, read.
struct Result {
  RunResult run;
  Json json;
};

std::vector<std::string> WithResultFile(const std::string& path,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-json", path};
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// The file read as JSON: every member there, in order, and its figures
// those of the report line, which must still end standard error.
Json ReadResult(const std::string& path, const RunResult& r) {
  const Json json = ParseJson(ReadFile(path));
  EXPECT_EQ(json.Names(), kMembers);
  const Report report = LastReport(r.err);
  EXPECT_EQ(json["verdict"].string, report.verdict);
  auto same = [](int64_t figure, double divisor, double reported) {
    return std::round(figure / divisor * 1000) == std::round(reported * 1000);
  };
  EXPECT_TRUE(same(json["memory_bytes"].number, 1e6, report.memory_mb)) << ReadFile(path);
  EXPECT_TRUE(same(json["user_ms"].number, 1e3, report.user_s)) << ReadFile(path);
  EXPECT_TRUE(same(json["system_ms"].number, 1e3, report.system_s)) << ReadFile(path);
  EXPECT_TRUE(same(json["real_ms"].number, 1e3, report.real_s)) << ReadFile(path);
  EXPECT_TRUE(json["error"].IsNull());
  return json;
}

Result RunWithResultFile(const std::vector<std::string>& args, const RunOptions& options = {}) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  Result result;
  result.run = RunZorvik(WithResultFile(path, args), options);
  result.json = ReadResult(path, result.run);
  return result;
}

// How the child ended: its exit code, or the signal, as its parent saw it.
void ExpectEnding(const Json& json, int exit_code, int signal) {
  if (signal == 0) {
    EXPECT_EQ(json["exit_code"].number, exit_code);
    EXPECT_TRUE(json["signal"].IsNull());
  } else {
    EXPECT_TRUE(json["exit_code"].IsNull());
    EXPECT_EQ(json["signal"].number, signal);
  }
  EXPECT_EQ(json["core_dumped"].type, Json::Type::kBool);
}

TEST(ResultFile, ChildThatExitsWithACode) {
  const Result r = RunWithResultFile({kFixture, "out", "done", "exit", "3"});
  EXPECT_EQ(r.run.exit_code, 0);
  EXPECT_EQ(r.run.out, "done\n");
  EXPECT_EQ(r.json["verdict"].string, "OK");
  ExpectEnding(r.json, 3, 0);
  EXPECT_FALSE(r.json["core_dumped"].boolean);
  EXPECT_TRUE(r.json["stopped_by"].IsNull());
  EXPECT_TRUE(r.json["runner_signal"].IsNull());
  EXPECT_EQ(r.json["command"].Strings(),
            std::vector<std::string>({kFixture, "out", "done", "exit", "3"}));
}

TEST(ResultFile, ChildThatCrashes) {
  TempDir dir;  // where a core would go
  RunOptions options;
  options.directory = dir.path();
  const Result r = RunWithResultFile({kFixture, "crash"}, options);
  EXPECT_EQ(r.run.exit_code, 0);
  EXPECT_EQ(r.json["verdict"].string, "OK");
  ExpectEnding(r.json, 0, SIGSEGV);
  EXPECT_TRUE(r.json["stopped_by"].IsNull());
}

TEST(ResultFile, ChildKilledFromOutside) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  StartedRun run = StartZorvik(WithResultFile(path, {kFixture, "sleep", "20000"}));
  const pid_t child = RunningChildOf(run.pid, kFixture);
  ASSERT_NE(child, 0) << "the runner's child never started";
  ASSERT_EQ(kill(child, SIGKILL), 0);
  const RunResult r = FinishZorvik(run, 15000);
  EXPECT_EQ(r.exit_code, 0);
  const Json json = ReadResult(path, r);
  EXPECT_EQ(json["verdict"].string, "OK");
  ExpectEnding(json, 0, SIGKILL);
  EXPECT_FALSE(json["core_dumped"].boolean);
  EXPECT_TRUE(json["stopped_by"].IsNull()) << "the runner did not stop it";
}

TEST(ResultFile, SleeperStoppedAtTheWallClockLimit) {
  const Result r = RunWithResultFile({"-w", "300", kFixture, "sleep", "20000"});
  EXPECT_EQ(r.run.exit_code, 0);
  EXPECT_EQ(r.json["verdict"].string, "TLE");
  EXPECT_GT(r.json["real_ms"].number, 300);
  EXPECT_LT(r.json["real_ms"].number, 10000);
  ExpectEnding(r.json, 0, SIGKILL);
  EXPECT_EQ(r.json["stopped_by"].Strings(), std::vector<std::string>({"wall"}));
}

// After --, the arguments the child gets are the ones given, as the result
// file tells too; bytes that are not UTF-8 come out as \u00XX of the byte.
TEST(ResultFile, ArgumentsGivenAfterTheEndOfOptions) {
  const std::vector<std::string> argv = {
      kFixture, "args", "exit", "0", "a b", "", "say \"hi\"", "C:\\dir\\", "\xff\x01", "é"};
  std::vector<std::string> args = {"--"};
  args.insert(args.end(), argv.begin(), argv.end());
  TempDir dir;
  const std::string path = dir.Path("result.json");
  const RunResult run = RunZorvik(WithResultFile(path, args));
  EXPECT_EQ(run.exit_code, 0);
  std::string brackets;
  for (const std::string& word : argv) brackets += "[" + word + "]\n";
  EXPECT_EQ(run.out, brackets);
  const Json json = ReadResult(path, run);
  ExpectEnding(json, 0, 0);
  std::vector<std::string> decoded = argv;
  decoded[8] = "\xc3\xbf\x01";  // U+00FF, as the escape reads
  EXPECT_EQ(json["command"].Strings(), decoded);
  EXPECT_NE(ReadFile(path).find("\"\\u00ff\\u0001\""), std::string::npos);
}

TEST(ResultFile, WhatStoppedTheChildInOrder) {
  // The sample at the wall-clock limit finds the memory crossed too; the
  // limit leaves the child's allocation room on a loaded machine.
  const Result both = RunWithResultFile(
      {"-m", "10", "-poll", "-1", "-w", "1000", kFixture, "alloc", "50000000", "sleep", "20000"});
  EXPECT_EQ(both.json["verdict"].string, "ME&TLE");
  EXPECT_EQ(both.json["stopped_by"].Strings(), std::vector<std::string>({"memory", "wall"}));
  ExpectEnding(both.json, 0, SIGKILL);

  const Result time = RunWithResultFile({"-t", "100", kFixture, "burn", "20000"});
  EXPECT_EQ(time.json["stopped_by"].Strings(), std::vector<std::string>({"time"}));

  // A stop signal to the runner, which exits as a shell reports it.
  TempDir dir;
  const std::string path = dir.Path("result.json");
  StartedRun run = StartZorvik(WithResultFile(path, {kFixture, "sleep", "20000"}));
  ASSERT_NE(RunningChildOf(run.pid, kFixture), 0) << "the runner's child never started";
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  const RunResult r = FinishZorvik(run, 15000);
  EXPECT_EQ(r.exit_code, 128 + SIGTERM);
  const Json json = ReadResult(path, r);
  EXPECT_EQ(json["stopped_by"].Strings(), std::vector<std::string>({"signal"}));
  EXPECT_EQ(json["runner_signal"].number, SIGTERM);
  ExpectEnding(json, 0, SIGKILL);
}

// Committed memory counts what was asked for; the resident set what was
// touched. The result file gives both.
TEST(ResultFile, ResidentSetBesideCommittedMemory) {
  const Result untouched = RunWithResultFile({kFixture, "alloc", "50000000", "sleep", "500"});
  EXPECT_GE(untouched.json["memory_bytes"].number, 50000000);
  ASSERT_FALSE(untouched.json["max_rss_bytes"].IsNull());
  EXPECT_LT(untouched.json["max_rss_bytes"].number, 20000000);

  const Result touched = RunWithResultFile({kFixture, "touch", "50000000", "sleep", "1000"});
  ASSERT_FALSE(touched.json["max_rss_bytes"].IsNull());
  EXPECT_GE(touched.json["max_rss_bytes"].number, 50000000);

  // Ended before the first sample, and freed first: the peak is read at
  // its exit, and not lost with its memory.
  const Result quick = RunWithResultFile({kFixture, "touch", "50000000", "free"});
  ASSERT_FALSE(quick.json["max_rss_bytes"].IsNull());
  EXPECT_GE(quick.json["max_rss_bytes"].number, 50000000);
}

// A run that cannot start: the file holds what the runner wrote, and no
// figures.
TEST(ResultFile, RunThatCannotStart) {
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-in", "missing.txt", kFixture},
       "Error during opening the in file: missing.txt\nNo such file or directory"},
      {{"no-such-program-zorvik", "a"},
       "Error during invoking: no-such-program-zorvik a\nNo such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    TempDir dir;
    const std::string path = dir.Path("result.json");
    const RunResult r = RunZorvik(WithResultFile(path, c.args));
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, c.error + "\n");
    const Json json = ParseJson(ReadFile(path));
    EXPECT_EQ(json.Names(), kMembers);
    EXPECT_EQ(json["error"].string, c.error);
    for (const char* member : {"verdict", "memory_bytes", "user_ms", "system_ms", "real_ms",
                               "max_rss_bytes", "processes", "leftovers_killed", "tasks_peak",
                               "tasks_refused", "exit_code", "signal", "core_dumped",
                               "stopped_by"}) {
      EXPECT_TRUE(json[member].IsNull()) << member;
    }
    EXPECT_EQ(json["command"].Strings(),
              std::vector<std::string>(c.args.end() - (c.args[0] == "-in" ? 1 : 2),
                                       c.args.end()));
  }
}

// Usage, licence, version and option errors end before there is a run.
TEST(ResultFile, NotWrittenWithoutARun) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h", kFixture}, {"-x", kFixture}, {"-pr", "9", kFixture}}) {
    SCOPED_TRACE(args[0]);
    RunZorvik(WithResultFile(path, args));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
  }
}

// A path that cannot be written fails before the child starts.
TEST(ResultFile, PathThatCannotBeWrittenFailsBeforeTheRun) {
  TempDir dir;
  const struct {
    std::string path;
    int exit_code;
    const char* text;
  } cases[] = {
      {dir.Path("missing/result.json"), 2, "No such file or directory"},
      {dir.path(), 21, "Is a directory"},
      {"", 2, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const RunResult r = RunZorvik(WithResultFile(c.path, {kFixture, "out", "started"}));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "") << "the child ran";
    EXPECT_EQ(r.err, "Error during opening the json file: " + c.path + "\n" + c.text + "\n");
  }
  EXPECT_EQ(ReadFile(dir.Path("missing/result.json")), "");
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
    if (entry->d_name[0] != '.') names.push_back(entry->d_name);
  }
  if (dir != nullptr) closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

// A regular file is replaced by a whole new one, and nothing else is left
// in its folder; a symbolic link is written through, and stays.
TEST(ResultFile, RegularFileReplacedWholeLinkWrittenThrough) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  WriteFile(path, std::string(10000, 'x'));
  const RunResult replaced = RunZorvik(WithResultFile(path, {kFixture, "exit", "0"}));
  ReadResult(path, replaced);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>({"result.json"}));

  const std::string link = dir.Path("link.json");
  ASSERT_EQ(symlink("result.json", link.c_str()), 0);
  const RunResult through = RunZorvik(WithResultFile(link, {kFixture, "exit", "4"}));
  ExpectEnding(ReadResult(path, through), 4, 0);
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>({"link.json", "result.json"}));
}

TEST(ResultFile, DeviceWrittenInPlace) {
  const RunResult r = RunZorvik({"-json", "/dev/stdout", kFixture, "exit", "5"});
  EXPECT_EQ(r.exit_code, 0);
  const Json json = ParseJson(r.out);
  EXPECT_EQ(json["exit_code"].number, 5);
  EXPECT_EQ(json["verdict"].string, LastReport(r.err).verdict);
}

// A result that cannot be written after the run fails the run, with the
// write's errno, over the code of a stop signal too; the report is written.
TEST(ResultFile, FailedWriteAfterTheRunIsTheExitCode) {
  const RunResult full = RunZorvik({"-json", "/dev/full", kFixture, "exit", "0"});
  EXPECT_EQ(full.exit_code, ENOSPC);
  EXPECT_EQ(LastReport(full.err).verdict, "OK");

  StartedRun run = StartZorvik({"-json", "/dev/full", kFixture, "sleep", "20000"});
  ASSERT_NE(RunningChildOf(run.pid, kFixture), 0) << "the runner's child never started";
  ASSERT_EQ(kill(run.pid, SIGTERM), 0);
  const RunResult stopped = FinishZorvik(run, 15000);
  EXPECT_EQ(stopped.exit_code, ENOSPC);
  EXPECT_EQ(LastReport(stopped.err).verdict, "OK");
}

// The file is the runner's own, whatever the child writes where it goes,
// whatever names it takes beside it, and whatever a process of its tree
// keeps doing there until it is killed: once the runner has ended, the
// file holds its result, and nothing replaces it later.
TEST(ResultFile, ChildCannotPassAResultOfItsOwnOff) {
  const struct {
    const char* what;
    const char* json;  // the -json path, in the folder of result.json
    bool tree;
    std::vector<std::string> child;  // RESULT stands for result.json's path
  } cases[] = {
      {"it writes the file and takes the names the runner's pid gives", "result.json", false,
       {"forge", "RESULT", "0", "burn", "20000"}},
      {"it writes a padded file where a link leads", "link.json", false,
       {"forge", "RESULT", "4096", "burn", "20000"}},
      {"a process of its tree forges until killed", "result.json", true,
       {"background", "3", kFixture, "forgeforever", "RESULT", "burn", "20000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string result = dir.Path("result.json");
    WriteFile(result, "an older run's\n");
    ASSERT_EQ(symlink("result.json", dir.Path("link.json").c_str()), 0);
    std::vector<std::string> args = {"-t", "300", "-json", dir.Path(c.json), "--", kFixture};
    if (c.tree) args.insert(args.begin(), "-tree");
    for (const std::string& word : c.child) args.push_back(word == "RESULT" ? result : word);
    const RunResult r = RunZorvik(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string written = ReadFile(result);
    EXPECT_EQ(ReadResult(result, r)["verdict"].string, "TLE");
    usleep(200000);
    EXPECT_EQ(ReadFile(result), written) << "replaced after the runner ended";
  }
}

// Made open to its owner alone until it is whole, the file then gets the
// mode any file the runner created would have.
TEST(ResultFile, NewFileGetsTheModeOfACreatedFile) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  WriteFile(path, "an older run's\n");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  const mode_t mask = umask(027);
  const RunResult r = RunZorvik(WithResultFile(path, {kFixture, "exit", "0"}));
  umask(mask);
  ReadResult(path, r);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Until the new result is written, there is none: a runner killed during
// the run leaves no older result to be taken for this run's.
TEST(ResultFile, OlderFileGoneBeforeTheChildStarts) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  WriteFile(path, "an older run's\n");
  StartedRun run = StartZorvik(WithResultFile(path, {kFixture, "sleep", "20000"}));
  const pid_t child = RunningChildOf(run.pid, kFixture);
  ASSERT_NE(child, 0) << "the runner's child never started";
  ASSERT_EQ(kill(run.pid, SIGKILL), 0);
  FinishZorvik(run, 15000);
  kill(child, SIGKILL);
  EXPECT_NE(access(path.c_str(), F_OK), 0) << ReadFile(path);
}

// -json naming a redirection file would put the result in place of the
// child's output, or of its input: refused as a file named for two streams
// is, before the child starts, and nothing is touched.
TEST(ResultFile, RedirectionFileNamedForTheResultIsBusy) {
  const struct {
    const char* option;
    const char* file;
    const char* json;
  } cases[] = {
      {"-out", "f.txt", "f.txt"},
      {"-err", "f.txt", "f.txt"},
      {"-in", "f.txt", "f.txt"},
      {"-out", "f.txt", "link.json"},     // a link to it
      {"-out", "new.txt", "./new.txt"},  // the same name, with no file yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.file + " -json " + c.json);
    TempDir dir;
    WriteFile(dir.Path("f.txt"), "the child's\n");
    ASSERT_EQ(symlink("f.txt", dir.Path("link.json").c_str()), 0);
    RunOptions options;
    options.directory = dir.path();
    const RunResult r =
        RunZorvik({c.option, c.file, "-json", c.json, kFixture, "out", "started"}, options);
    EXPECT_EQ(r.exit_code, EBUSY);
    EXPECT_EQ(r.out, "") << "the child ran";
    EXPECT_EQ(r.err, "Error during opening the json file: " + std::string(c.json) +
                         "\nDevice or resource busy\n");
    EXPECT_EQ(ReadFile(dir.Path("f.txt")), "the child's\n");
    EXPECT_NE(access(dir.Path("new.txt").c_str(), F_OK), 0);
  }
}

// The file goes to the folder the path named when the run began, held
// since: a folder on the path replaced by a link to another during the run
// does not send the write there. As the path then leads elsewhere, the
// runner says so, and exits with ESTALE.
TEST(ResultFile, FolderReplacedByALinkDuringTheRun) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.Path("out").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.Path("elsewhere").c_str(), 0700), 0);
  WriteFile(dir.Path("elsewhere/result.json"), "the user's own\n");
  const std::string path = dir.Path("out/result.json");
  const RunResult r = RunZorvik(WithResultFile(
      path, {kFixture, "swapfolder", dir.Path("out"), dir.Path("elsewhere"), "exit", "0"}));
  EXPECT_EQ(r.exit_code, ESTALE);
  EXPECT_NE(r.err.find("Error during writing the json file (finding it at its path): " + path +
                       "\nStale file handle\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(dir.Path("elsewhere/result.json")), "the user's own\n");
  ExpectEnding(ReadResult(dir.Path("out.moved/result.json"), r), 0, 0);
}

}  // namespace
}  // namespace zorvik_test
