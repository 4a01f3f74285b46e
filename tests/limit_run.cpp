/*
 * Runs zorvik with a result file, then checks that the stderr report and the JSON agree on the
 * verdict, that `stopped_by` matches, and that no started process outlives the run.
 */
#include "limit_run.h"

#include <gtest/gtest.h>

#include "process_tree.h"

namespace zorvik_test {

Json RunUnderLimits(const std::vector<std::string>& args, const TempDir& dir,
                    const std::string& verdict, const std::vector<std::string>& stopped_by) {
  // Created before the run so that the final StillRunning check covers every process the run
  // started.
  OrphanCatcher catcher;
  const std::string result = dir.Path("result.json");
  // The result option goes ahead of `args`, which may end with the child's own command line.
  std::vector<std::string> all = {"-json", result};
  all.insert(all.end(), args.begin(), args.end());
  RunOptions options;
  options.directory = dir.path();
  const RunResult r = RunZorvik(all, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const Report report = LastReport(r.err);
  EXPECT_EQ(report.verdict, verdict);
  EXPECT_LT(report.real_s, 10.0);
  const Json json = ParseJson(ReadFile(result));
  EXPECT_EQ(json["verdict"].string, verdict);
  // An empty `stopped_by` stands for a null field.
  if (stopped_by.empty()) {
    EXPECT_TRUE(json["stopped_by"].IsNull());
  } else {
    EXPECT_EQ(json["stopped_by"].Strings(), stopped_by);
  }
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
  return json;
}

}  // namespace zorvik_test
