// ctest does not show a skipped test's output: each test skipped here also
// writes why to the folder of skip notes named by ZORVIK_SKIP_NOTES, which
// ctest prints once every test has run (see CMakeLists.txt). Run by hand,
// without that variable, nothing is written.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace zorvik_test {
namespace {

class SkipNoteWriter : public testing::EmptyTestEventListener {
 public:
  explicit SkipNoteWriter(std::string folder) : folder_(std::move(folder)) {}

  void OnTestEnd(const testing::TestInfo& info) override {
    const testing::TestResult& result = *info.result();
    if (!result.Skipped()) return;
    std::string reason;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.skipped() && part.message()[0] != '\0') reason += part.message();
    }
    const std::string name = std::string(info.test_suite_name()) + "." + info.name();
    std::string file = name;
    for (char& c : file) {
      if (c == '/') c = '_';
    }
    mkdir(folder_.c_str(), 0777);
    std::ofstream(folder_ + "/" + file)
        << name << ": " << (reason.empty() ? "no reason given" : reason) << "\n";
  }

 private:
  std::string folder_;
};

// Registered before gtest_main runs the tests.
[[maybe_unused]] const bool registered = [] {
  const char* folder = getenv("ZORVIK_SKIP_NOTES");
  if (folder != nullptr && folder[0] != '\0') {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipNoteWriter(folder));
  }
  return true;
}();

}  // namespace
}  // namespace zorvik_test
