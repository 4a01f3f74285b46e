// A run of the built zorvik under limits, with its result file, checked
// for what holds of every such run.
#ifndef ZORVIK_TESTS_LIMIT_RUN_H
#define ZORVIK_TESTS_LIMIT_RUN_H

#include <string>
#include <vector>

#include "json_reader.h"
#include "zorvik_run.h"

namespace zorvik_test {

// Runs zorvik with `args` after "-json FILE", in the folder `dir`, and
// checks that the run took place (exit code 0) in well under 10 s, that its
// report and its result both give `verdict`, that `stopped_by` is as given
// (empty for null: the child ended by itself), and that nothing it started
// is left running. Returns the result.
Json RunUnderLimits(const std::vector<std::string>& args, const TempDir& dir,
                    const std::string& verdict, const std::vector<std::string>& stopped_by);

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_LIMIT_RUN_H
