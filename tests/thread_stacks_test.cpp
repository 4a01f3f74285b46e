// Thread stacks count by the pages they use, as the main thread's stack
// counts by how far it has grown, end to end: each child computes the
// figure it expects for itself from its own /proc files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// Where the program runs: as the direct child, or one level down in a
// tree, started by a shell as graders and CI start programs. Every
// process counts its thread stacks by the same rules; the shell's own
// figure adds to the tree's.
struct Shape {
  const char* name;
  bool under_shell;
};
const Shape kShapes[] = {{"directly", false}, {"under sh -c, -tree", true}};

// The report of the fixture run with `steps`, in `shape`; with no steps,
// its own memory and the shell's.
Report RunIn(const Shape& shape, std::vector<std::string> steps) {
  steps.insert(steps.begin(), kFixture);
  if (!shape.under_shell) return LastReport(RunZorvik(steps).err);
  std::string line;
  for (const std::string& word : steps) line += word + " ";
  return LastReport(RunZorvik({"-tree", "--", "sh", "-c", line + "; true"}).err);
}

TEST(ThreadStacks, CountByThePagesTheyUse) {
  // With samples and without (-poll -1 samples only at the end): the
  // figure is the same, read at the calls that could lower it.
  for (const std::vector<std::string>& poll :
       {std::vector<std::string>{}, std::vector<std::string>{"-m", "100000", "-poll", "-1"}}) {
    std::vector<std::string> args = poll;
    args.insert(args.end(), {kFixture, "threads", "32", "64", "stackfigure", "sleep", "250"});
    const RunResult r = RunZorvik(args);
    const size_t at = r.out.find("expected ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const double expected_mb = atol(r.out.c_str() + at + 9) / 1e6;
    // 32 stacks of 8 MB would be 268 MB.
    EXPECT_NEAR(LastReport(r.err).memory_mb, expected_mb, 0.2);
  }
}

// With -v the runner says how much of the memory its thread stacks are;
// a child without threads has none to tell of.
TEST(ThreadStacks, VerboseTellsTheStacksShare) {
  const RunResult threads = RunZorvik({"-v", kFixture, "threads", "8", "64"});
  const std::vector<std::string> lines = Lines(threads.err);
  ASSERT_GE(lines.size(), 2u);
  double share_mb = -1;
  EXPECT_EQ(sscanf(lines[lines.size() - 2].c_str(),
                   "Thread stacks: %lfM of the memory, counted by the pages they use", &share_mb),
            1)
      << threads.err;
  // Eight stacks with 64 KB written each, and what the C library adds.
  EXPECT_GE(share_mb, 0.5);
  EXPECT_LE(share_mb, 1.0);
  EXPECT_EQ(RunZorvik({"-v", kFixture}).err.find("Thread stacks"), std::string::npos);
}

// A thread that uses much of its stack and ends between two samples: the C
// library drops the stack's pages at its end, through a call read first.
TEST(ThreadStacks, StackUsedAndLeftBetweenSamplesCounts) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const double baseline = RunIn(shape, {}).memory_mb;
    const Report report = RunIn(shape, {"stackseries", "1", "6000"});
    EXPECT_GE(report.memory_mb, baseline + 6.0);
    EXPECT_LE(report.memory_mb, baseline + 6.5);
  }
}

// The C library hands each new thread the stack the last one left: ten
// threads one after the other hold one stack's pages, not ten.
TEST(ThreadStacks, StackReusedIsCountedOnce) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    const double baseline = RunIn(shape, {}).memory_mb;
    const double one = RunIn(shape, {"stackseries", "1", "1000"}).memory_mb;
    const double ten = RunIn(shape, {"stackseries", "10", "1000"}).memory_mb;
    EXPECT_NEAR(ten, one, 0.1);
    // One stack's pages in use, not a whole stack (8 MB).
    EXPECT_LT(one, baseline + 2.0);
  }
}

// The figure the fixture expects for itself ("expected N" on its output),
// in MB; fails the test when there is none.
double ExpectedMb(const RunResult& r) {
  const size_t at = r.out.find("expected ");
  EXPECT_NE(at, std::string::npos) << r.out;
  return at == std::string::npos ? -1 : atol(r.out.c_str() + at + 9) / 1e6;
}

// Stacks made with no guard page between them, as the JVM makes every Java
// thread's, lie side by side and the kernel merges them into one mapping,
// which grows with each new one: each still counts by use, on every run,
// as stacks with a guard page do. Eight stacks of 64 MB would be 537 MB.
TEST(ThreadStacks, StacksWithoutGuardCountByUseOnEveryRun) {
  for (const char* guard : {"0", "4096"}) {
    SCOPED_TRACE(std::string("guard ") + guard);
    for (int run = 0; run < 10; ++run) {
      const RunResult r =
          RunZorvik({kFixture, "sizedthreads", "8", "64", "64", guard, "stackfigure"});
      EXPECT_NEAR(LastReport(r.err).memory_mb, ExpectedMb(r), 0.2) << "run " << run;
    }
  }
}

// A stack at the low end of a heap that then grows by mappings merging
// with it, is split and merged again, and loses and regains its top
// (as Go lays out its threads' stacks): the stack keeps counting by use,
// at the samples that follow too (under -m, which samples).
TEST(ThreadStacks, StackInAGrowingHeapKeepsCountingByUse) {
  for (int run = 0; run < 5; ++run) {
    const RunResult r = RunZorvik({"-m", "1000", kFixture, "heapstack", "16", "64", "sleep", "250"});
    // 16 MB counted whole would be 16 MB above.
    EXPECT_NEAR(LastReport(r.err).memory_mb, ExpectedMb(r), 0.2) << "run " << run;
  }
}

// A call that fills a thread stack's pages (advice, or locking them) is
// read once done, before the child runs on: a stack of 300 MB filled so
// and then a fault, with no call between, is a breach of -m 100 on every
// run, with no sample to see it (a second apart). The fixture writes how
// much it filled when it runs on.
TEST(ThreadStacks, StackFilledByOneCallIsReadAfterIt) {
  for (const char* how : {"write", "read", "mlock", "mlock2", "mlockall"}) {
    SCOPED_TRACE(how);
    for (int run = 0; run < 5; ++run) {
      const RunResult r =
          RunZorvik({"-m", "100", "-poll", "1000", kFixture, "populatestack", "300", how});
      // Locking 300 MB takes a right an unprivileged user may lack: the
      // call failed natively, and filled nothing.
      if (r.out.find("refused") != std::string::npos) continue;
      const Report report = LastReport(r.err);
      EXPECT_EQ(report.verdict, "ME") << r.out << " run " << run;
      EXPECT_GT(report.memory_mb, 100) << "run " << run;
      EXPECT_EQ(r.out.find("filled"), std::string::npos) << r.out;
    }
  }
}

// How many stacks the C library keeps at once decides nothing: sixteen
// threads under python give one figure every time.
TEST(ThreadStacks, FigureOfAThreadedInterpreterIsTheSameOnEveryRun) {
  const char* const kPython = "/usr/bin/python3";
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not installed";
  const std::string script =
      "import threading, time\n"
      "ready = threading.Event()\n"
      "threads = [threading.Thread(target=ready.wait) for _ in range(16)]\n"
      "for t in threads: t.start()\n"
      "time.sleep(0.2)\n"
      "ready.set()\n"
      "for t in threads: t.join()\n";
  TempDir dir;
  WriteFile(dir.Path("threads.py"), script);
  std::set<double> figures;
  for (int run = 0; run < 10; ++run) {
    figures.insert(LastReport(RunZorvik({kPython, dir.Path("threads.py")}).err).memory_mb);
  }
  // Once in a while a reading falls at another moment of the threads' ends,
  // when a few more of their stacks' pages are in use: the child's timing,
  // not the count, which would differ by whole stacks (8 MB each).
  EXPECT_LE(*figures.rbegin() - *figures.begin(), 0.25)
      << "figures from " << *figures.begin() << " to " << *figures.rbegin();
}

}  // namespace
}  // namespace zorvik_test
