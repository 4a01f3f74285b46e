// zorvik inside zorvik: the kernel gives one seccomp listener to a chain of
// filters, so an inner runner under an outer one's watch cannot watch its
// own child call by call. It measures by samples then, and says so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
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
