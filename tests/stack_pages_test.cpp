// Counting the used pages of a child's thread stacks, both ways the layer
// has of reading page tables, against what the fixture's threads know they
// wrote and against pages this test lays out in its own memory.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "watch/stack_pages.h"
#include "zorvik_run.h"

extern char** environ;

namespace zorvik_test {
namespace {

using platform::AddressRange;
using platform::PageLookup;
using platform::RangeUse;
using platform::StackPages;

const uint64_t kPage = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));

// The fixture, started with its standard output on a pipe, and killed at
// the end of the test.
class Fixture {
 public:
  explicit Fixture(const std::vector<std::string>& steps) {
    std::vector<std::string> words = {std::string(kBinDir) + "/" + kFixture};
    words.insert(words.end(), steps.begin(), steps.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    int ends[2], input[2];
    if (pipe2(ends, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2: " << strerror(errno);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    // Returns once the fixture's program runs: its page tables are the
    // ones read from here on.
    const int error = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    close(input[0]);
    in_ = input[1];
    out_ = fdopen(ends[0], "r");
    if (error != 0) {
      pid_ = -1;
      ADD_FAILURE() << "cannot start the fixture: " << strerror(error);
    }
  }
  ~Fixture() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ != nullptr) fclose(out_);
  }
  Fixture(const Fixture&) = delete;
  Fixture& operator=(const Fixture&) = delete;

  pid_t pid() const { return pid_; }

  // The lines the fixture writes before `last`, which it writes once it
  // has done the steps before; empty (a test failure) when it ends first.
  std::vector<std::string> LinesUntil(const std::string& last) {
    std::vector<std::string> lines;
    char line[256];
    while (out_ != nullptr && fgets(line, sizeof line, out_) != nullptr) {
      std::string text(line);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (text == last) return lines;
      lines.push_back(text);
    }
    ADD_FAILURE() << "the fixture ended before writing " << last;
    return {};
  }

  // Writes steps to the fixture's input and ends it: after a "stdin" step,
  // the fixture reads them and goes on, once the test has done what must
  // come first.
  void SendSteps(const std::string& steps) {
    if (in_ < 0) return;
    if (write(in_, steps.data(), steps.size()) != static_cast<ssize_t>(steps.size())) {
      ADD_FAILURE() << "cannot write to the fixture: " << strerror(errno);
    }
    close(in_);
    in_ = -1;
  }

  // Waits for its end, leaving it unreaped.
  void WaitForEnd() {
    siginfo_t info;
    waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// One fixture thread: its stack as the C library gives it, and what it wrote.
struct ThreadStack {
  AddressRange stack, touched;
};

std::vector<ThreadStack> ParseStacks(const std::vector<std::string>& lines) {
  std::vector<ThreadStack> stacks;
  for (const std::string& line : lines) {
    unsigned long values[4];
    if (sscanf(line.c_str(), "stack %lx %lx touched %lx %lx", &values[0], &values[1],
               &values[2], &values[3]) != 4) {
      ADD_FAILURE() << "not a stack line: " << line;
      continue;
    }
    stacks.push_back({{values[0], values[1]}, {values[2], values[3]}});
  }
  return stacks;
}

// The ways this kernel can read page tables.
std::vector<PageLookup> Lookups() {
  std::vector<PageLookup> lookups = {PageLookup::kEntries};
  StackPages pages;
  if (OpenStackPages(&pages, getpid(), PageLookup::kScan)) lookups.push_back(PageLookup::kScan);
  CloseStackPages(&pages);
  return lookups;
}

const char* Name(PageLookup lookup) {
  return lookup == PageLookup::kScan ? "PAGEMAP_SCAN" : "pagemap entries";
}

// Counts `ranges` of process `pid` one way; a test failure when it cannot.
std::vector<RangeUse> Count(pid_t pid, PageLookup lookup, const std::vector<AddressRange>& ranges) {
  StackPages pages;
  std::vector<RangeUse> use(ranges.size());
  if (!OpenStackPages(&pages, pid, lookup)) {
    ADD_FAILURE() << "cannot open the page tables of " << pid << ": " << strerror(errno);
    return use;
  }
  EXPECT_EQ(pages.lookup, lookup);
  EXPECT_TRUE(CountUsedPages(pages, ranges.data(), ranges.size(), use.data()))
      << Name(lookup) << ": " << strerror(errno);
  CloseStackPages(&pages);
  return use;
}

uint64_t PagesFrom(uint64_t low, uint64_t high) { return (high - low / kPage * kPage) / kPage; }

void ExpectSameUse(const std::vector<RangeUse>& a, const std::vector<RangeUse>& b,
                   const std::string& what) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].used, b[i].used) << what << ", range " << i;
    EXPECT_EQ(a[i].depth, b[i].depth) << what << ", range " << i;
  }
}

TEST(StackPages, EachWayCountsWhatTheFixturesThreadsWrote) {
  const std::vector<PageLookup> lookups = Lookups();
  if (lookups.size() < 2) {
    fprintf(stderr, "note: no PAGEMAP_SCAN on this kernel (Linux 6.7 on): entries only\n");
  }
  struct Case {
    const char* threads;
    const char* kib;
  };
  const Case cases[] = {{"1", "0"}, {"4", "64"}, {"2", "1000"}, {"16", "7"}};
  for (const Case& c : cases) {
    Fixture fixture({"threads", c.threads, c.kib, "out", "ready", "sleep", "60000"});
    const std::vector<ThreadStack> stacks = ParseStacks(fixture.LinesUntil("ready"));
    ASSERT_EQ(stacks.size(), static_cast<size_t>(atoi(c.threads)));
    std::vector<AddressRange> ranges;
    for (const ThreadStack& stack : stacks) ranges.push_back(stack.stack);
    std::vector<std::vector<RangeUse>> counts;
    for (PageLookup lookup : lookups) counts.push_back(Count(fixture.pid(), lookup, ranges));
    const std::string what = std::string(c.threads) + " threads writing " + c.kib + " KiB";
    for (size_t way = 1; way < counts.size(); ++way) ExpectSameUse(counts[0], counts[way], what);
    // The C library lays stacks out downwards, a guard page apart: in order
    // of their start, they are walked together, and count the same.
    std::vector<size_t> order(ranges.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return ranges[a].start < ranges[b].start; });
    std::vector<AddressRange> sorted;
    for (size_t i : order) sorted.push_back(ranges[i]);
    for (PageLookup lookup : lookups) {
      const std::vector<RangeUse> use = Count(fixture.pid(), lookup, sorted);
      std::vector<RangeUse> unsorted(use.size());
      for (size_t i = 0; i < order.size(); ++i) unsorted[order[i]] = use[i];
      ExpectSameUse(counts[0], unsorted, what + ", in order of address");
    }

    for (size_t i = 0; i < stacks.size(); ++i) {
      const ThreadStack& s = stacks[i];
      // Every page written counts; below them, only what the thread's last
      // calls (its write, its wait) may have reached under its block.
      const uint64_t written = s.touched.end > s.touched.start
                                   ? PagesFrom(s.touched.start, s.touched.end - 1) + 1
                                   : 0;
      const uint64_t reached = PagesFrom(s.touched.start, s.stack.end);
      const RangeUse& use = counts[0][i];
      EXPECT_GE(use.used, written) << what << ", thread " << i;
      EXPECT_LE(use.used, reached + 1) << what << ", thread " << i;
      EXPECT_GE(use.depth, reached) << what << ", thread " << i;
      EXPECT_LE(use.depth, reached + 1) << what << ", thread " << i;
      // Nothing like the whole stack, which is mapped writable in full.
      EXPECT_LT(use.used * kPage, s.stack.end - s.stack.start) << what << ", thread " << i;
    }
  }
}

// The descriptor is bound to the address space it was opened on: it goes on
// reading after the main thread has ended, when /proc/PID/pagemap can no
// longer be opened.
TEST(StackPages, DescriptorOpenedAtTheStartReadsAfterTheMainThreadEnds) {
  for (PageLookup lookup : Lookups()) {
    // The main thread ends only once the descriptor is open.
    Fixture fixture({"stdin"});
    StackPages pages;
    ASSERT_TRUE(OpenStackPages(&pages, fixture.pid(), lookup)) << strerror(errno);
    fixture.SendSteps("threadexit threads 2 64 out ready sleep 60000\n");
    const std::vector<ThreadStack> stacks = ParseStacks(fixture.LinesUntil("ready"));
    ASSERT_EQ(stacks.size(), 2u);
    StackPages late;
    EXPECT_FALSE(OpenStackPages(&late, fixture.pid(), lookup))
        << "the kernel opens the page tables of a process whose main thread has ended";
    CloseStackPages(&late);
    std::vector<RangeUse> use(stacks.size());
    const AddressRange ranges[] = {stacks[0].stack, stacks[1].stack};
    EXPECT_TRUE(CountUsedPages(pages, ranges, 2, use.data())) << strerror(errno);
    for (const RangeUse& one : use) EXPECT_GE(one.used, 64 * 1024 / kPage) << Name(lookup);
    CloseStackPages(&pages);
  }
}

TEST(StackPages, AnAddressSpaceGoneReadsAsNoSuchProcess) {
  const std::string fixture_path = std::string(kBinDir) + "/" + kFixture;
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    const char* line_after;  // written once it is gone; null: wait for the end
  };
  const Case cases[] = {
      {"after execve",
       {"out", "ready", "exec", fixture_path, "out", "execed", "sleep", "60000"},
       "execed"},
      {"after the end", {"out", "ready", "exit", "0"}, nullptr},
  };
  for (PageLookup lookup : Lookups()) {
    for (const Case& c : cases) {
      // The address space goes only once the descriptor is open.
      Fixture fixture({"stdin"});
      StackPages pages;
      ASSERT_TRUE(OpenStackPages(&pages, fixture.pid(), lookup)) << strerror(errno);
      std::string steps;
      for (const std::string& step : c.steps) steps += step + " ";
      fixture.SendSteps(steps);
      fixture.LinesUntil("ready");
      if (c.line_after != nullptr) {
        fixture.LinesUntil(c.line_after);
      } else {
        fixture.WaitForEnd();
      }
      // Whoever reads the fixture's /proc files meanwhile (another test
      // looking for its children, `ps`) holds the address space for a
      // moment, and the kernel releases it once the last of them has done.
      const AddressRange range = {0, 1 << 20};
      RangeUse use;
      bool counted = true;
      for (int tries = 0; counted && tries < 500; ++tries) {
        if (tries > 0) usleep(10000);
        counted = CountUsedPages(pages, &range, 1, &use);
      }
      EXPECT_FALSE(counted) << c.what << ", " << Name(lookup);
      EXPECT_EQ(errno, ESRCH) << c.what << ", " << Name(lookup);
      CloseStackPages(&pages);
    }
  }
}

// The scan refuses a range that runs past the highest address a process
// may have; the entries stop there. Either way the pages below count: here
// the main thread's stack, the highest mapping.
TEST(StackPages, RangeRunningPastTheEndOfTheAddressSpaceCountsWhatIsBelow) {
  Fixture fixture({"out", "ready", "sleep", "60000"});
  fixture.LinesUntil("ready");
  AddressRange stack;
  for (const std::string& line :
       Lines(ReadFile("/proc/" + std::to_string(fixture.pid()) + "/maps"))) {
    unsigned long start, end;
    if (line.find("[stack]") != std::string::npos &&
        sscanf(line.c_str(), "%lx-%lx", &start, &end) == 2) {
      stack = {start, end};
    }
  }
  ASSERT_NE(stack.end, 0u) << "no [stack] in the fixture's maps";
  const std::vector<AddressRange> ranges = {stack, {stack.start, ~0ULL}};
  std::vector<std::vector<RangeUse>> counts;
  for (PageLookup lookup : Lookups()) counts.push_back(Count(fixture.pid(), lookup, ranges));
  for (size_t way = 1; way < counts.size(); ++way) {
    ExpectSameUse(counts[0], counts[way], "to the last address");
  }
  EXPECT_GT(counts[0][0].used, 0u);
  EXPECT_EQ(counts[0][1].used, counts[0][0].used);
}

// Pages laid out in this test's own memory, where what each holds is known
// exactly.
class OwnPages : public ::testing::Test {
 protected:
  static constexpr uint64_t kPages = 256;  // written to by the tests
  static constexpr uint64_t kTail = 64;    // mapped above them, never touched

  void SetUp() override {
    void* mapped = mmap(nullptr, (kPages + kTail) * kPage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED) << strerror(errno);
    base_ = static_cast<char*>(mapped);
  }
  void TearDown() override {
    if (base_ != nullptr) munmap(base_, (kPages + kTail) * kPage);
  }

  uint64_t At(uint64_t page) const { return reinterpret_cast<uintptr_t>(base_) + page * kPage; }
  void Write(uint64_t page) { base_[page * kPage] = 1; }
  char Read(uint64_t page) const { return *static_cast<volatile char*>(&base_[page * kPage]); }

  // Both ways, expected to agree with each other and with `expected`.
  void ExpectUse(const std::vector<AddressRange>& ranges, const std::vector<RangeUse>& expected,
                 const std::string& what) {
    for (PageLookup lookup : Lookups()) {
      ExpectSameUse(Count(getpid(), lookup, ranges), expected,
                    what + " (" + Name(lookup) + ")");
    }
  }

  char* base_ = nullptr;
};

TEST_F(OwnPages, CountsPagesWrittenOrReadAndNotThoseDroppedOrUnmapped) {
  const AddressRange all = {At(0), At(kPages)};
  ExpectUse({all}, {{0, 0}}, "untouched");

  // More separate runs than one scan takes at once.
  for (uint64_t page = 1; page < kPages; page += 2) Write(page);
  ExpectUse({all}, {{kPages / 2, kPages - 1}}, "every other page");

  // A page only read still counts, as reading grows the main thread's stack.
  Read(0);
  ExpectUse({all}, {{kPages / 2 + 1, kPages}}, "and one read");

  ASSERT_EQ(madvise(base_, 8 * kPage, MADV_DONTNEED), 0);
  ASSERT_EQ(munmap(base_ + 16 * kPage, 8 * kPage), 0);
  ExpectUse({all}, {{kPages / 2 - 8, kPages - 9}}, "8 pages dropped, 8 unmapped");

  // Ranges are counted by the pages that hold their bytes.
  const std::vector<AddressRange> ranges = {
      {At(9) + 1, At(11) - 1},            // pages 9 and 10
      {At(11), At(11)},                   // empty
      {At(12), At(10)},                   // backwards: empty
      {At(30), At(31) + 1},               // pages 30, 31
      {At(kPages) - 1, At(kPages + kTail)},  // the last page written, then none
  };
  ExpectUse(ranges, {{1, 2}, {0, 0}, {0, 0}, {1, 1}, {1, kTail + 1}}, "parts");
}

// Ranges given in order of their start are walked together: a run of used
// pages across two of them counts in each for its part, and a page that two
// share, or a range within another, counts in both.
TEST_F(OwnPages, NeighbouringRangesEachCountTheirOwnPages) {
  for (uint64_t page = 40; page < 50; ++page) Write(page);
  for (uint64_t page = 60; page < 64; ++page) Write(page);
  // More separate runs than one scan takes at once.
  for (uint64_t page = 70; page < kPages; page += 2) Write(page);
  const uint64_t runs = (kPages - 70) / 2;
  ExpectUse({{At(40), At(45)},
             {At(45), At(50)},
             {At(40), At(72)},  // runs 40-49, 60-63, 70
             {At(44), At(46)},
             {At(45), At(45)},
             {At(50), At(60)},
             {At(60), At(62) + 1},
             {At(62) + 2, At(64)},
             {At(64), At(70)},
             {At(70), At(kPages)}},
            {{5, 5}, {5, 5}, {15, 32}, {2, 2}, {0, 0}, {0, 0}, {3, 3}, {2, 2}, {0, 0},
             {runs, kPages - 70}},
            "neighbours");
}

// MADV_GUARD_INSTALL (Linux 6.13 on) drops the pages and leaves markers the
// kernel files among swapped pages: a guard is not a page used.
TEST_F(OwnPages, GuardRegionsDoNotCount) {
  constexpr int kGuardInstall = 102;
  for (uint64_t page = 0; page < 8; ++page) Write(page);
  if (madvise(base_ + 2 * kPage, 2 * kPage, kGuardInstall) != 0) {
    GTEST_SKIP() << "no guard regions on this kernel (MADV_GUARD_INSTALL: "
                 << strerror(errno) << ")";
  }
  ExpectUse({{At(0), At(8)}}, {{6, 8}}, "2 of 8 pages guarded");
}

// A huge page counts every page of it that the range holds.
TEST_F(OwnPages, PartOfAHugePageCountsItsPagesInTheRange) {
  constexpr uint64_t kHuge = 2 << 20;
  void* mapped = mmap(nullptr, 2 * kHuge, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const uint64_t start = reinterpret_cast<uintptr_t>(mapped);
  char* aligned = reinterpret_cast<char*>((start + kHuge - 1) / kHuge * kHuge);
  const bool advised = madvise(aligned, kHuge, MADV_HUGEPAGE) == 0;
  aligned[0] = 1;
  const uint64_t huge = reinterpret_cast<uintptr_t>(aligned);
  std::vector<AddressRange> ranges = {{huge + 100 * kPage, huge + 300 * kPage}};
  std::vector<RangeUse> counted[2];
  const std::vector<PageLookup> lookups = Lookups();
  for (size_t way = 0; way < lookups.size(); ++way) {
    counted[way] = Count(getpid(), lookups[way], ranges);
  }
  if (lookups.size() == 2) ExpectSameUse(counted[0], counted[1], "part of a huge page");
  munmap(mapped, 2 * kHuge);
  if (!advised || counted[0][0].used == 0) {
    GTEST_SKIP() << "no transparent huge page given here; the two ways agreed on none";
  }
  EXPECT_EQ(counted[0][0].used, 200u);
}

// Swapped-out pages are pages the child holds. Shown only where the machine
// has swap, and the kernel pages out what it is asked to.
TEST_F(OwnPages, SwappedOutPagesStillCount) {
  const std::string swaps = ReadFile("/proc/swaps");
  if (Lines(swaps).size() < 2) GTEST_SKIP() << "no swap on this machine: nothing can be swapped out";
  for (uint64_t page = 0; page < 16; ++page) Write(page);
  ASSERT_EQ(madvise(base_, 16 * kPage, MADV_PAGEOUT), 0) << strerror(errno);
  FILE* pagemap = fopen("/proc/self/pagemap", "r");
  ASSERT_NE(pagemap, nullptr);
  uint64_t entry = 0;
  fseek(pagemap, static_cast<long>(At(0) / kPage * 8), SEEK_SET);
  const bool read = fread(&entry, sizeof entry, 1, pagemap) == 1;
  fclose(pagemap);
  if (!read || !(entry >> 62 & 1)) GTEST_SKIP() << "the kernel kept the pages in memory";
  ExpectUse({{At(0), At(16)}}, {{16, 16}}, "16 pages swapped out");
}

// A kernel without PAGEMAP_SCAN, played by a scan that fails as the kernel
// would: the entries are read instead, and count alike.
TEST(StackPages, KernelWithoutTheScanFallsBackToTheEntries) {
  char* block = static_cast<char*>(mmap(nullptr, 16 * kPage, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(block, MAP_FAILED);
  for (int page = 0; page < 16; page += 3) block[page * kPage] = 1;
  const AddressRange range = {reinterpret_cast<uintptr_t>(block),
                              reinterpret_cast<uintptr_t>(block) + 16 * kPage};
  static int refusal;
  for (int error : {ENOTTY, EINVAL}) {
    refusal = error;
    StackPages pages;
    pages.scan_call = [](int, void*) {
      errno = refusal;
      return -1;
    };
    ASSERT_TRUE(OpenStackPages(&pages, getpid())) << strerror(errno);
    EXPECT_EQ(pages.lookup, PageLookup::kEntries) << strerror(error);
    RangeUse use;
    EXPECT_TRUE(CountUsedPages(pages, &range, 1, &use));
    EXPECT_EQ(use.used, 6u) << strerror(error);
    CloseStackPages(&pages);

    StackPages only_scan;
    only_scan.scan_call = pages.scan_call;
    EXPECT_FALSE(OpenStackPages(&only_scan, getpid(), PageLookup::kScan));
    EXPECT_EQ(errno, error);
    EXPECT_EQ(only_scan.pagemap_fd, -1);
  }

  // A kernel with the scan but without the guard category (Linux 6.7 to
  // 6.14), which refuses a mask that names it.
  StackPages real;
  if (OpenStackPages(&real, getpid(), PageLookup::kScan)) {
    static int (*real_scan)(int, void*);
    real_scan = real.scan_call;
    CloseStackPages(&real);
    StackPages pages;
    pages.scan_call = [](int fd, void* arguments) {
      // category_mask, the tenth field of struct pm_scan_arg.
      if (static_cast<const uint64_t*>(arguments)[9] != 0) {
        errno = EINVAL;
        return -1;
      }
      return real_scan(fd, arguments);
    };
    ASSERT_TRUE(OpenStackPages(&pages, getpid())) << strerror(errno);
    EXPECT_EQ(pages.lookup, PageLookup::kScan);
    EXPECT_EQ(pages.scan_excluded, 0u);
    RangeUse use;
    EXPECT_TRUE(CountUsedPages(pages, &range, 1, &use)) << strerror(errno);
    EXPECT_EQ(use.used, 6u);
    CloseStackPages(&pages);
  }
  munmap(block, 16 * kPage);
}

}  // namespace
}  // namespace zorvik_test
