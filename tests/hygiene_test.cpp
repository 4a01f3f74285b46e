// What the runner leaves to its child and behind itself: descriptors,
// processes, and no shell anywhere between its arguments and the child.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_tree.h"
#include "fixture_process.h"
#include "os/child.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(Hygiene, ChildSeesOnlyItsStandardDescriptors) {
  // Left inheritable on purpose: it reaches the runner, and must stop there.
  const int inherited = open("/dev/null", O_RDONLY);
  ASSERT_GE(inherited, 3) << strerror(errno);

  const RunResult plain = RunZorvik({kFixture, "fds"});
  EXPECT_EQ(plain.out, "0\n1\n2\n");
  EXPECT_EQ(LastReport(plain.err).verdict, "OK");

  TempDir dir;
  WriteFile(dir.Path("in.txt"), "input\n");
  RunOptions options;
  options.directory = dir.path();
  const RunResult redirected = RunZorvik(
      {"-in", "in.txt", "-out", "out.txt", "-err", "err.txt", kFixture, "fds"}, options);
  EXPECT_EQ(ReadFile(dir.Path("out.txt")), "0\n1\n2\n");
  EXPECT_EQ(LastReport(redirected.err).verdict, "OK");
  close(inherited);
}

TEST(Hygiene, ShellCharactersReachTheChildVerbatim) {
  TempDir dir;
  WriteFile(dir.Path("a.txt"), "");  // something for a * to match
  // Without spaces, which would split a word for the child in any case.
  const std::vector<std::string> words = {"$(touch${IFS}x)", "`touch${IFS}x`", ";", "touch",
                                          "x", "|", "&&", ">x", "*", "$HOME", "~", "#", "'q'"};
  std::vector<std::string> args = {kFixture, "args"};
  std::string expected = "[fixture]\n[args]\n";
  for (const std::string& word : words) {
    args.push_back(word);
    expected += "[" + word + "]\n";
  }
  RunOptions options;
  options.directory = dir.path();
  const RunResult r = RunZorvik(args, options);
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(LastReport(r.err).verdict, "OK");
  EXPECT_FALSE(std::filesystem::exists(dir.Path("x")));
}

// The runner reaps its child before it exits, whether the child ended by
// itself or was stopped: no zombie is left to whoever adopts it, and the
// child's CPU time is in the runner's rusage of its children, as `time`
// and the caller's wait4() expect.
TEST(Hygiene, RunnerReapsItsChild) {
  const std::vector<std::vector<std::string>> runs = {
      {kFixture, "burn", "300"},
      {"-t", "300", kFixture, "burn", "20000"},
  };
  for (const std::vector<std::string>& args : runs) {
    SCOPED_TRACE(args[0]);
    OrphanCatcher catcher;
    const RunResult r = RunZorvik(args);
    EXPECT_EQ(r.exit_code, 0);
    std::vector<std::string> left;  // name and state of each
    for (const ProcessEntry& child : ChildrenOf(getpid())) {
      left.push_back(child.name + " " + child.state);
    }
    EXPECT_EQ(left, std::vector<std::string>());
    const double user_s = r.usage.ru_utime.tv_sec + r.usage.ru_utime.tv_usec / 1e6;
    EXPECT_GE(user_s, 0.3);
    // The report's figure is rounded to the millisecond.
    EXPECT_GE(user_s + 0.001, LastReport(r.err).user_s);
  }
}

// The layer's whole life of a child, a thousand times in this one process:
// ended by itself, terminated, or never created. Every descriptor and every
// child it takes must be given back.
TEST(Hygiene, ThousandRunsLeaveNoDescriptorOrChildBehind) {
  const int descriptors_before = OpenDescriptorCount();
  const size_t children_before = ChildrenOf(getpid()).size();
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    char ends[] = "true";
    char terminated[] = "sleep 10";
    char missing[] = "no-such-program-zorvik";
    char* command = i % 4 == 2 ? terminated : i % 4 == 3 ? missing : ends;
    os::Failure failure;
    std::unique_ptr<os::Child> child = StartCommand(command, &failure);
    if (command == missing) {
      ASSERT_EQ(child, nullptr);
      ASSERT_EQ(failure.code, ENOENT);
      continue;
    }
    ASSERT_NE(child, nullptr) << strerror(failure.code);
    if (command == terminated) {
      ASSERT_FALSE(child->stop(2));
    }
    ASSERT_EQ(child->wait(os::kNoDeadline), os::Wake::kEnded);
    ASSERT_TRUE(HasEnded(child.get()));
    uint64_t killed = 0;
    ASSERT_FALSE(child->finish(&killed));
  }
  EXPECT_EQ(OpenDescriptorCount(), descriptors_before);
  EXPECT_EQ(ChildrenOf(getpid()).size(), children_before);
}

}  // namespace
}  // namespace zorvik_test
