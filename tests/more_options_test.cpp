// The options beyond the usage text: the lines -h adds after it, the
// README's table of options and the manual's OPTIONS must name the same
// ones, so that no option is missing from the help or the documents.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {
namespace {

using Names = std::set<std::string>;

std::string FirstWord(const std::string& text) {
  std::istringstream words(text);
  std::string word;
  words >> word;
  return word;
}

// The options of one block of the help ("Options:" or "More options:"): the
// first word of each line that begins with " -".
Names HelpBlock(const std::string& help, const std::string& heading) {
  Names names;
  bool inside = false;
  for (const std::string& line : Lines(help)) {
    if (line.empty()) inside = false;
    if (inside && line.rfind(" -", 0) == 0) names.insert(FirstWord(line));
    if (line == heading) inside = true;
  }
  return names;
}

// The options of the README's table: the first name in the first cell of
// each row, as in "| `-m n` | ...", "| `-h`, `--help`, ... | ...".
Names ReadmeTable(const std::string& readme) {
  Names names;
  bool inside = false;
  for (const std::string& line : Lines(readme)) {
    if (line == "| option | meaning |") {
      inside = true;
    } else if (inside && line.rfind("| `", 0) == 0) {
      names.insert(FirstWord(line.substr(3, line.find('`', 3) - 3)));
    } else if (inside && line.rfind("|---", 0) != 0) {
      break;
    }
  }
  return names;
}

// The options of the manual's OPTIONS section: the first word of the line
// after each .TP, its roff minus signs undone (".BI \-m " n"" gives -m).
Names ManualOptions(const std::string& manual) {
  Names names;
  bool inside = false;
  bool tagged = false;
  for (const std::string& line : Lines(manual)) {
    if (line.rfind(".SH", 0) == 0) inside = line == ".SH OPTIONS";
    if (!inside) continue;
    if (tagged) {
      std::string name = FirstWord(line.substr(line.find(' ') + 1));
      for (size_t at; (at = name.find("\\-")) != std::string::npos;) name.erase(at, 1);
      names.insert(name);
    }
    tagged = line == ".TP";
  }
  return names;
}

TEST(MoreOptions, HelpReadmeAndManualNameTheSameOptions) {
  const RunResult help = RunZorvik({"-h"});
  ASSERT_EQ(help.exit_code, 0);
  const Names design = HelpBlock(help.out, "Options:");
  const Names more = HelpBlock(help.out, "More options:");
  ASSERT_EQ(design.count("-m"), 1u) << help.out;
  ASSERT_EQ(more.count("-tree"), 1u) << help.out;

  Names every = design;
  every.insert(more.begin(), more.end());
  EXPECT_EQ(ReadmeTable(ReadFile(SOURCE_DIR "/README.md")), every);
  EXPECT_EQ(ManualOptions(ReadFile(SOURCE_DIR "/doc/zorvik.1")), every);
}

}  // namespace
}  // namespace zorvik_test
