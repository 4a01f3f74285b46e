// zorvik inside zorvik: the kernel gives one seccomp listener to a chain of
// filters, so an inner runner under an outer one's watch cannot watch its
// own child call by call. It measures by samples then, and says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

TEST(NestedWatch, InnerRunnerSaysItSamplesAndWhy) {
  TempDir dir;
  const std::string result = dir.Path("inner.json");
  const RunResult r = RunZorvik({"-tree", "--", kZorvik, "-v", "-json", result, kFixture,
                                 "exit", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.err);
  ASSERT_GE(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[2],
            "Watch: sampled (another supervisor's seccomp listener already watches this process)");
  const Json json = ParseJson(ReadFile(result));
  EXPECT_EQ(json["watch"].string, "sampled");
  EXPECT_EQ(json["watch_reason"].string,
            "another supervisor's seccomp listener already watches this process");
}

// The inner runner ends what its child left running, though every signal
// it could send through a pidfd would wait for the outer runner's answer:
// each process is killed, none is left, and the outer sees its child end.
TEST(NestedWatch, InnerRunnerEndsItsTree) {
  OrphanCatcher catcher;
  TempDir dir;
  const std::string result = dir.Path("inner.json");
  const RunResult r = RunZorvik({"-tree", "--", kZorvik, "-tree", "-json", result, "--", "sh",
                                 "-c", "for i in $(seq 20); do sleep 30 & done; sleep 0.5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json json = ParseJson(ReadFile(result));
  EXPECT_EQ(json["watch"].string, "sampled");
  EXPECT_EQ(json["leftovers_killed"].number, 20);
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

TEST(NestedWatch, OuterRunnerWatchesExactly) {
  TempDir dir;
  const std::string result = dir.Path("outer.json");
  const RunResult r = RunZorvik({"-json", result, kFixture, "exit", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json json = ParseJson(ReadFile(result));
  EXPECT_EQ(json["watch"].string, "exact");
  EXPECT_TRUE(json["watch_reason"].IsNull());
}

}  // namespace
}  // namespace zorvik_test
