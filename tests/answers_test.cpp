// The answers to stopped calls, checked with no child: this test process
// stands for the watched child (its own /proc files are read), the calls
// are made up, and the answers go to a stand-in that records them.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "watch/listener.h"
#include "watch/memory_watch.h"
#include "watch/meter.h"

namespace zorvik_test {
namespace {

#if defined(__x86_64__)

// Every answer, in order: 'g' let go on, 'd' answered as done; with the
// call's id.
struct RecordedAnswers : platform::Answers {
  std::vector<std::pair<char, uint64_t>> given;
  bool LetGoOn(const seccomp_notif& call) override {
    given.push_back({'g', call.id});
    return true;
  }
  bool AnswerAsDone(const seccomp_notif& call) override {
    given.push_back({'d', call.id});
    return true;
  }
};

// A call of this process's main thread, as the filter would stop it.
seccomp_notif Call(uint64_t id, long number, std::vector<uint64_t> args) {
  seccomp_notif call = {};
  call.id = id;
  call.pid = static_cast<uint32_t>(getpid());
  call.data.arch = AUDIT_ARCH_X86_64;
  call.data.nr = static_cast<int>(number);
  for (size_t i = 0; i < args.size() && i < 6; ++i) call.data.args[i] = args[i];
  return call;
}

// This process's committed pages now, as the kernel counts them.
uint64_t OwnCommittedBytes() {
  char text[256] = {};
  FILE* statm = fopen("/proc/self/statm", "r");
  if (statm == nullptr || fgets(text, sizeof text, statm) == nullptr) return 0;
  fclose(statm);
  platform::StatmFigures figures;
  return platform::ParseStatm(text, &figures) ? figures.data * platform::kPageSize : 0;
}

class Answers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::OpenWatchedChild(&watch_, getpid()));
    watch_.answers = &recorded_;
  }
  void TearDown() override { platform::CloseWatchedChild(&watch_); }

  platform::MemoryWatch watch_;
  RecordedAnswers recorded_;
};

// The child's own death signal stays: its prctl() is answered as done and
// never made. A lowering call is read first, then let go on unchanged.
TEST_F(Answers, EachCallIsAnsweredOnceAsItsKindWants) {
  platform::AnswerMemoryCall(&watch_, Call(1, SYS_prctl, {PR_SET_PDEATHSIG, 0}));
  const size_t size = 1 << 20;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  // Made first: nothing may change the figure between the two readings.
  const seccomp_notif unmap = Call(2, SYS_munmap, {reinterpret_cast<uint64_t>(mapping), size});
  const uint64_t before = OwnCommittedBytes();
  platform::AnswerMemoryCall(&watch_, unmap);
  munmap(mapping, size);
  EXPECT_EQ(recorded_.given, (std::vector<std::pair<char, uint64_t>>{{'d', 1}, {'g', 2}}));
  // The reading before the munmap: the mapping still counted.
  EXPECT_EQ(watch_.committed.load(), before);
  EXPECT_GE(watch_.peak_committed.load(), before);
}

// Under a limit the figure is already past, the first call is held
// unanswered while the runner acts on the breach, and let go on by it; a
// second one meanwhile is not held.
TEST_F(Answers, CallIsHeldWhileABreachIsActedOn) {
  watch_.memory_limit = 1;
  const seccomp_notif first = Call(3, SYS_munmap, {0, 0});
  platform::AnswerMemoryCall(&watch_, first);
  EXPECT_TRUE(recorded_.given.empty());
  platform::AnswerMemoryCall(&watch_, Call(4, SYS_munmap, {0, 0}));
  platform::LetHeldCallGoOn(&watch_);
  platform::LetHeldCallGoOn(&watch_);  // nothing more held
  EXPECT_EQ(recorded_.given, (std::vector<std::pair<char, uint64_t>>{{'g', 4}, {'g', 3}}));
}

#endif  // __x86_64__

}  // namespace
}  // namespace zorvik_test
