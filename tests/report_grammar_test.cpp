// The report line's grammar as the README and the manual give it to
// scripts: it must match what zorvik really writes, for every verdict.
#include <regex.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

// The first line of `text` that starts with the expression's "^(OK|".
std::string GrammarLine(const std::string& text) {
  for (const std::string& line : Lines(text)) {
    if (line.rfind("^(OK|", 0) == 0) return line;
  }
  return "";
}

// The manual's roff escapes, undone: \e is a backslash, \- a minus.
std::string Unroff(std::string line) {
  for (size_t at = 0; (at = line.find('\\', at)) != std::string::npos; ++at) {
    if (at + 1 < line.size() && line[at + 1] == 'e') line.replace(at, 2, "\\");
    else if (at + 1 < line.size() && line[at + 1] == '-') line.replace(at, 2, "-");
  }
  return line;
}

TEST(ReportGrammar, DocumentedExpressionMatchesEveryVerdict) {
  const std::string readme = GrammarLine(ReadFile(SOURCE_DIR "/README.md"));
  const std::string manual = Unroff(GrammarLine(ReadFile(SOURCE_DIR "/doc/zorvik.1")));
  ASSERT_NE(readme, "");
  EXPECT_EQ(manual, readme);
  // POSIX extended expressions, as grep -E and bash's =~ read them.
  regex_t grammar;
  ASSERT_EQ(regcomp(&grammar, readme.c_str(), REG_EXTENDED | REG_NOSUB), 0) << readme;

  // Each run ends by itself, its breaches found at its end; the second four
  // end writing past the output limit, which their own death shows. A
  // growth let go on unread and then such a death, with no limit in force
  // before the end, is never read (see the README's bounds): a page mapped
  // and unmapped after the allocation is the watched call that reads it.
  const std::vector<std::vector<std::string>> steps = {
      {},
      {"alloc", "10000000", "spike", "4096"},
      {"burn", "150"},
      {"alloc", "10000000", "burn", "150", "spike", "4096"},
  };
  std::vector<std::vector<std::string>> runs;
  for (const bool writes_past_output_limit : {false, true}) {
    for (const std::vector<std::string>& first : steps) {
      std::vector<std::string> args = {"-m", "4", "-t", "100", "-poll", "-1", "-f", "1", kFixture};
      args.insert(args.end(), first.begin(), first.end());
      if (writes_past_output_limit) args.insert(args.end(), {"writefile", "big.txt", "2000000"});
      runs.push_back(args);
    }
  }
  TempDir dir;
  RunOptions options;
  options.directory = dir.path();
  std::vector<std::string> verdicts;
  for (const std::vector<std::string>& args : runs) {
    const std::vector<std::string> lines = Lines(RunZorvik(args, options).err);
    if (lines.empty()) {
      ADD_FAILURE() << "no report line";
      continue;
    }
    EXPECT_EQ(regexec(&grammar, lines.back().c_str(), 0, nullptr, 0), 0) << lines.back();
    verdicts.push_back(LastReport(lines.back()).verdict);
  }
  regfree(&grammar);
  EXPECT_EQ(verdicts, std::vector<std::string>({"OK", "ME", "TLE", "ME&TLE", "OLE", "ME&OLE",
                                                "TLE&OLE", "ME&TLE&OLE"}));
}

}  // namespace
}  // namespace zorvik_test
