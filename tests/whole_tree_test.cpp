// -tree, end to end: the child and every process it starts measured,
// limited and ended as one, each figure checked against what the processes
// read of themselves.
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json_reader.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

struct TreeRun {
  RunResult run;
  Json json;
};

TreeRun RunWithResult(std::vector<std::string> args) {
  TempDir dir;
  const std::string path = dir.Path("result.json");
  args.insert(args.begin(), {"-json", path});
  TreeRun result;
  result.run = RunZorvik(args);
  result.json = ParseJson(ReadFile(path));
  return result;
}

// The number a line "WORD N" of the child's output gives; -1 when none.
long Written(const std::string& out, const std::string& word) {
  for (const std::string& line : Lines(out)) {
    if (line.rfind(word + " ", 0) == 0) return atol(line.c_str() + word.size() + 1);
  }
  return -1;
}

// Two children hold 100 MB each at once while their parent waits: the peak
// of the sum is the three figures as each read its own at that moment, to
// the byte. Alone, the parent is a small part of it.
TEST(WholeTree, PeakOfTheSumIsWhatEachProcessHeld) {
  const TreeRun tree = RunWithResult({"-tree", "--", kFixture, "together", "2", "100000000"});
  ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
  const long expected = Written(tree.run.out, "expected");
  ASSERT_GT(expected, 200000000) << tree.run.out;
  EXPECT_EQ(tree.json["memory_bytes"].number, expected);
  EXPECT_EQ(tree.json["processes"].number, 3);
  EXPECT_EQ(tree.json["leftovers_killed"].number, 0);

  const TreeRun alone = RunWithResult({"--", kFixture, "together", "2", "100000000"});
  EXPECT_LT(alone.json["memory_bytes"].number, 10000000);
  EXPECT_EQ(alone.json["processes"].number, 1);
}

// Thread stacks count by the pages they use in every process of the tree,
// as in the direct child: a program with 8 threads that use 16 KB of stack
// each reads the same figure run directly and one level down, started by a
// shell as graders and CI start programs, the shell's own figure added
// (each stack whole would add 8 MB); so does one whose main thread has
// ended, read through a thread still alive. Under -m 10, all are within it.
TEST(WholeTree, ThreadStacksCountByUseInEveryProcess) {
  const double shell = RunWithResult({"--", "sh", "-c", "true"}).json["memory_bytes"].number;
  ASSERT_GT(shell, 0);
  struct Program {
    const char* name;
    std::vector<std::string> steps;
  };
  for (const Program& program :
       {Program{"threads", {"threads", "8", "16", "sleep", "200"}},
        Program{"main thread ended", {"threadexit", "threads", "8", "16", "sleep", "200"}}}) {
    SCOPED_TRACE(program.name);
    std::vector<std::string> direct = {"-tree", "-m", "10", "--", kFixture};
    direct.insert(direct.end(), program.steps.begin(), program.steps.end());
    std::string line = kFixture;
    for (const std::string& step : program.steps) line += " " + step;
    const std::vector<std::string> under_shell = {"-tree", "-m", "10",   "--",
                                                  "sh",    "-c", line + "; true"};
    const TreeRun alone = RunWithResult(direct);
    const TreeRun below = RunWithResult(under_shell);
    ASSERT_EQ(alone.run.exit_code, 0) << alone.run.err;
    ASSERT_EQ(below.run.exit_code, 0) << below.run.err;
    EXPECT_EQ(LastReport(alone.run.err).verdict, "OK");
    EXPECT_EQ(LastReport(below.run.err).verdict, "OK");
    EXPECT_LT(alone.json["memory_bytes"].number, 3000000);
    EXPECT_NEAR(below.json["memory_bytes"].number, alone.json["memory_bytes"].number + shell,
                100000);
  }
}

// A process of the tree that cannot be watched for want of a descriptor
// (each live process holds two) is no silent gap in the figures: the run
// ends with the system's text, its errno as the exit code and the same
// text in the JSON's error, nothing of the tree left running. With the
// descriptors it needs, the same tree is measured whole, every sleep's
// figure in the sum.
TEST(WholeTree, ProcessThatCannotBeWatchedEndsTheRun) {
  const double sleep_alone = RunWithResult({"--", "sleep", "0"}).json["memory_bytes"].number;
  ASSERT_GT(sleep_alone, 0);
  const std::vector<std::string> tree = {"-tree", "--", "sh", "-c",
                                         "for i in $(seq 100); do sleep 5 & done; sleep 0.5"};
  struct Case {
    const char* name;
    std::vector<std::string> wrapper;
    int exit_code;
  };
  for (const Case& c : {Case{"64 descriptors", {"prlimit", "--nofile=64:64"}, EMFILE},
                        Case{"as many as it needs", {}, 0}}) {
    SCOPED_TRACE(c.name);
    OrphanCatcher catcher;
    TempDir dir;
    std::vector<std::string> args = {"-json", dir.Path("result.json")};
    args.insert(args.end(), tree.begin(), tree.end());
    RunOptions options;
    options.wrapper = c.wrapper;
    const RunResult run = RunZorvik(args, options);
    const Json json = ParseJson(ReadFile(dir.Path("result.json")));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code != 0) {
      const std::string message = "Error in watching a process: Too many open files";
      EXPECT_NE(run.err.find(message + "\n"), std::string::npos) << run.err;
      EXPECT_EQ(json["error"].string, message);
      EXPECT_TRUE(json["verdict"].IsNull());
      // The tree is ended before the run's error is written.
      EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
      continue;
    }
    EXPECT_EQ(json["leftovers_killed"].number, 100);
    EXPECT_GE(json["memory_bytes"].number, 100 * sleep_alone);
  }
}

// A vfork() child runs in its parent's memory until one of its execve()
// calls succeeds: the ones that fail first, as a PATH search makes them,
// leave it there, and it counts nothing of its own.
TEST(WholeTree, ChildSearchingItsProgramFromVforkCountsOnce) {
  const TreeRun tree = RunWithResult(
      {"-tree", "--", kFixture, "touch", "200000000", "vforksearch", "sleep", "200"});
  ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
  EXPECT_EQ(tree.json["processes"].number, 2);
  EXPECT_GT(tree.json["memory_bytes"].number, 200000000);
  EXPECT_LT(tree.json["memory_bytes"].number, 210000000);
}

// The parent does nothing but wait; the child it started crosses the limit.
TEST(WholeTree, ChildOfTheChildCrossingTheLimitIsAnMe) {
  OrphanCatcher catcher;
  const TreeRun tree =
      RunWithResult({"-tree", "-m", "100", "--", kFixture, "together", "1", "300000000"});
  EXPECT_EQ(tree.run.exit_code, 0) << tree.run.err;
  EXPECT_EQ(LastReport(tree.run.err).verdict, "ME");
  EXPECT_EQ(tree.json["stopped_by"].Strings(), std::vector<std::string>{"memory"});
  EXPECT_GT(tree.json["memory_bytes"].number, 100000000);
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());

  const TreeRun alone = RunWithResult({"-m", "100", "--", kFixture, "together", "1", "300000000"});
  EXPECT_EQ(LastReport(alone.run.err).verdict, "OK");
}

// Children whose parent ignores SIGCHLD: the kernel drops their times as
// they end, and no rusage of any process ever holds them.
TEST(WholeTree, TimesOfChildrenNoOneWaitsForCount) {
  const TreeRun tree = RunWithResult({"-tree", "--", kFixture, "ignoredburn", "4", "150"});
  ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
  const long own_us = Written(tree.run.out, "user_us");
  ASSERT_GE(own_us, 600000) << tree.run.out;
  // What each process used before it read its own time, and after: its
  // start and end, a few ms each.
  EXPECT_GE(tree.json["user_ms"].number, own_us / 1000 - 1);
  EXPECT_LE(tree.json["user_ms"].number, own_us / 1000 + 100);
  EXPECT_EQ(tree.json["processes"].number, 5);

  const TreeRun alone = RunWithResult({"--", kFixture, "ignoredburn", "4", "150"});
  EXPECT_LT(alone.json["user_ms"].number, 100);
}

// A process that leaves its session and is orphaned at once is still the
// tree's: once the child has ended, it is ended too, and the verdict stays
// the child's. A stop signal ends both, the run reported.
TEST(WholeTree, NothingIsLeftBehind) {
  const std::string script = "(setsid sleep 987 &); exec " + std::string(kFixture) +
                             " out started sleep ";
  const struct {
    const char* what;
    const char* child_sleep_ms;
    bool stop_signal;
  } cases[] = {
      {"the child ends by itself", "0", false},
      {"the runner is told to stop", "20000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrphanCatcher catcher;
    TempDir dir;
    const std::string path = dir.Path("result.json");
    StartedRun started =
        StartZorvik({"-tree", "-json", path, "--", "sh", "-c", script + c.child_sleep_ms});
    if (c.stop_signal) {
      ASSERT_NE(RunningChildOf(started.pid, kFixture), 0);
      kill(started.pid, SIGTERM);
    }
    const RunResult r = FinishZorvik(started, 15000);
    EXPECT_EQ(r.exit_code, c.stop_signal ? 128 + SIGTERM : 0) << r.err;
    EXPECT_EQ(LastReport(r.err).verdict, "OK");
    const Json json = ParseJson(ReadFile(path));
    EXPECT_EQ(json["leftovers_killed"].number, c.stop_signal ? 0 : 1);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// A tree that forks while it is being killed: 2,047 processes in all,
// every one spinning as soon as it has started its own.
TEST(WholeTree, ForkTreeUnderATimeLimitEndsWithNothingLeft) {
  OrphanCatcher catcher;
  const TreeRun tree = RunWithResult({"-tree", "-t", "500", "--", kFixture, "forktree", "10"});
  EXPECT_EQ(tree.run.exit_code, 0) << tree.run.err;
  EXPECT_EQ(LastReport(tree.run.err).verdict, "TLE");
  EXPECT_GT(tree.json["user_ms"].number, 500);
  EXPECT_GT(tree.json["processes"].number, 8);
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

// A forked copy that spins without ever making a call, under no memory or
// task limit, which let its fork through unstopped: it is found all the
// same (at a sample, or as the child ends), its CPU time counts, -t acts on
// it, and it is killed at the end.
TEST(WholeTree, CopyThatMakesNoCallIsFoundCountedAndEnded) {
  {
    SCOPED_TRACE("left running by the child");
    OrphanCatcher catcher;
    const TreeRun tree = RunWithResult({"-tree", "--", kFixture, "spincopy", "600"});
    ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
    const long copy_ms = Written(tree.run.out, "copy used");
    ASSERT_GT(copy_ms, 0) << tree.run.out;
    EXPECT_EQ(LastReport(tree.run.err).verdict, "OK");
    EXPECT_GE(tree.json["user_ms"].number + tree.json["system_ms"].number, copy_ms);
    EXPECT_EQ(tree.json["processes"].number, 2);
    EXPECT_EQ(tree.json["leftovers_killed"].number, 1);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
  {
    SCOPED_TRACE("under a time limit");
    OrphanCatcher catcher;
    const TreeRun tree =
        RunWithResult({"-tree", "-t", "300", "--", kFixture, "spincopy", "60000"});
    ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
    EXPECT_EQ(tree.run.out, "");
    EXPECT_EQ(LastReport(tree.run.err).verdict, "TLE") << tree.run.err;
    EXPECT_GE(tree.json["user_ms"].number, 300);
    EXPECT_EQ(tree.json["processes"].number, 2);
    EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  }
}

// -v names each process once, the first time it is seen, with its command
// line.
TEST(WholeTree, VerboseNamesEachProcessOnce) {
  const RunResult r = RunZorvik({"-tree", "-v", "--", "sh", "-c",
                                 std::string(kFixture) + " out a; " + kFixture + " out b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> pids;
  std::vector<std::string> named;
  for (const std::string& line : Lines(r.err)) {
    if (line.rfind("Process ", 0) != 0) continue;
    const size_t colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    EXPECT_TRUE(pids.insert(line.substr(8, colon - 8)).second) << "named twice: " << line;
    named.push_back(line.substr(colon + 2));
  }
  ASSERT_GE(named.size(), 1u) << r.err;
  EXPECT_EQ(named[0], "sh -c " + std::string(kFixture) + " out a; " + kFixture + " out b");
}

// A command line is the child's to choose, and the tree's processes'
// theirs: printed with their control characters escaped, none of them can
// end the runner's line and write lines of its own on its standard error,
// nor send a terminal escapes.
TEST(WholeTree, VerboseEscapesControlCharactersInCommandLines) {
  const std::string forged = "a\nforged\r\x1b[2J";
  const std::string escaped = "a\\nforged\\r\\x1b[2J";
  const RunResult r = RunZorvik({"-tree", "-v", "--", kFixture, "background", "5", kFixture,
                                 "out", forged, "sleep", "200", "sleep", "300"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Creating process: fixture background 5 fixture out " + escaped +
                          " sleep 200 sleep 300");
  bool member_named = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string verdict = line.substr(0, line.find(", Memory: "));
    if (line.rfind("Priority: ", 0) == 0 || line.rfind("Watch: ", 0) == 0 ||
        verdict == "OK" || verdict == "ME" || verdict == "TLE" || verdict == "ME&TLE") {
      continue;
    }
    const size_t colon = line.find(": ");
    ASSERT_EQ(line.rfind("Process ", 0), 0u) << "a line of another's: " << line;
    ASSERT_NE(colon, std::string::npos) << line;
    const std::string command = line.substr(colon + 2);
    if (command.rfind(std::string(kFixture) + " out ", 0) == 0) {
      EXPECT_EQ(command, std::string(kFixture) + " out " + escaped + " sleep 200");
      member_named = true;
    }
  }
  EXPECT_TRUE(member_named) << r.err;
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
}

// Processes of every kind count once each, their figures as each read its
// own. Under -m 100 the sum is past the limit; the samples are kept out of
// the way (-poll 5000), so that the breach is seen at the processes' calls.
std::vector<std::string> Under(std::vector<std::string> limits, const std::string& line) {
  limits.insert(limits.end(), {"--", "sh", "-c", line});
  return limits;
}
const std::vector<std::string> kOverTheLimit = {"-tree", "-m", "100", "-poll", "5000"};

// A process that shares the child's memory (clone(CLONE_VM), not a thread)
// is left alone in the old memory when the child runs execve(): it holds
// there what it maps from then on, counted on its own, whether the child
// is the direct one or one level down, and whether its main thread runs
// execve() or another.
TEST(WholeTree, SharerLeftInTheOldMemoryByAnExecCountsOnItsOwn) {
  const std::string fixture = kFixture;
  const std::string steps = " outliveexec 200000000 300 ";
  for (const std::string& line : {"exec " + fixture + steps + "main",
                                  fixture + steps + "main; true",
                                  "exec " + fixture + steps + "thread"}) {
    SCOPED_TRACE(line);
    const TreeRun plain = RunWithResult(Under({"-tree"}, line));
    ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
    const long expected = Written(plain.run.out, "expected");
    ASSERT_GT(expected, 200000000) << plain.run.out;
    EXPECT_GE(plain.json["memory_bytes"].number, expected);
    EXPECT_LT(plain.json["memory_bytes"].number, expected + 3000000);

    const TreeRun limited = RunWithResult(Under(kOverTheLimit, line));
    EXPECT_EQ(LastReport(limited.run.err).verdict, "ME") << limited.run.err;
    EXPECT_GT(limited.json["memory_bytes"].number, 100000000);
  }
}

// A process started in the child's memory beside it, its parent's child
// (CLONE_PARENT), with or without CLONE_VFORK: one memory, counted once.
TEST(WholeTree, SharerBesideItsStarterCountsOnce) {
  for (const char* kind : {"clone", "vfork"}) {
    SCOPED_TRACE(kind);
    const TreeRun tree = RunWithResult(
        {"-tree", "-m", "100", "--", kFixture, "beside", kind, "60000000", "300"});
    ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
    EXPECT_EQ(LastReport(tree.run.err).verdict, "OK");
    const long expected = Written(tree.run.out, "expected");
    ASSERT_GT(expected, 60000000) << tree.run.out;
    EXPECT_EQ(tree.json["memory_bytes"].number, expected);
  }
}

// The same started by clone3(), the flags in its arguments: a process in
// the child's memory, with CLONE_VFORK, or beside it (CLONE_PARENT),
// unmaps the child's 100 MB mapping. Under -tree too the peak is the one
// the child read, counted once.
TEST(WholeTree, Clone3SharersCountOnce) {
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  for (const char* kind : {"clone3vm", "clone3vfork", "clone3parent"}) {
    SCOPED_TRACE(kind);
    const TreeRun tree =
        RunWithResult({"-tree", "-poll", "-1", "--", kFixture, "try", kind, "100000000"});
    if (tree.run.out.compare(0, 12, "unavailable ") == 0) GTEST_SKIP() << tree.run.out;
    ASSERT_EQ(tree.run.exit_code, 0) << tree.run.err;
    const long peak = Written(tree.run.out, "peak");
    ASSERT_GE(peak, 100000000) << tree.run.out;
    EXPECT_GE(tree.json["memory_bytes"].number, peak);
    EXPECT_LE(tree.json["memory_bytes"].number, peak + 2 * page);
  }
}

// Processes that each map and write 90 MB (or 40 MB, three of them past
// the limit) and die of a fault, with no call between, while they all hold
// theirs: at each one's call that maps, the others' growth not read yet
// counts, whether the last to map is one of them or the child itself, and
// however close together their calls come. Each run ends before any
// sample.
TEST(WholeTree, MembersThatDieOfAFaultCountAtTheirCalls) {
  const char* const cases[] = {"dietogether 4 90000000 0 50", "dietogether 8 40000000 0 50",
                               "dietogether 3 90000000 90000000 50"};
  for (const char* steps : cases) {
    for (int run = 0; run < 5; ++run) {
      SCOPED_TRACE(std::string(steps) + ", run " + std::to_string(run));
      const TreeRun tree = RunWithResult(Under(kOverTheLimit, std::string("exec ") + kFixture +
                                                                  " " + steps));
      EXPECT_EQ(LastReport(tree.run.err).verdict, "ME") << tree.run.err;
      EXPECT_GT(tree.json["memory_bytes"].number, 100000000);
    }
  }
}

// A copy of a 60 MB process (fork, clone3 without CLONE_VM, or a fork made
// by a process the child started) that dies of a fault at once, before
// anything could read it: under a memory limit, which stops every start,
// it counts from the fork, and the sum is checked there. Without one, a
// fork is let through, and such a copy is not in the peak (a bound of the
// README's); its maker's figure is, whole.
TEST(WholeTree, ForkedCopyCountsFromTheFork) {
  for (const char* route : {"fork", "clone3", "member"}) {
    SCOPED_TRACE(route);
    const std::string line = std::string("exec ") + kFixture + " copydies " + route + " 60000000";
    const TreeRun under_limit = RunWithResult(Under({"-tree", "-m", "1000", "-poll", "5000"}, line));
    ASSERT_EQ(under_limit.run.exit_code, 0) << under_limit.run.err;
    EXPECT_EQ(LastReport(under_limit.run.err).verdict, "OK") << under_limit.run.err;
    const long expected = Written(under_limit.run.out, "expected");
    ASSERT_GT(expected, 120000000) << under_limit.run.out;
    EXPECT_EQ(under_limit.json["memory_bytes"].number, expected);

    const TreeRun plain = RunWithResult(Under({"-tree"}, line));
    ASSERT_EQ(plain.run.exit_code, 0) << plain.run.err;
    EXPECT_GE(plain.json["memory_bytes"].number, expected / 2) << plain.run.err;
    EXPECT_LE(plain.json["memory_bytes"].number, expected) << plain.run.err;

    const TreeRun limited = RunWithResult(Under(kOverTheLimit, line));
    EXPECT_EQ(LastReport(limited.run.err).verdict, "ME") << limited.run.err;
    EXPECT_GT(limited.json["memory_bytes"].number, 100000000);
  }
}

}  // namespace
}  // namespace zorvik_test
