// The escapes the runner writes a command line with, called directly.
#include <gtest/gtest.h>

#include <string>

#include "printable_text.h"

namespace zorvik_test {
namespace {

TEST(PrintableText, EscapesControlCharactersAndKeepsTheRest) {
  const struct {
    std::string text, printed;
  } cases[] = {
      {"prog a b", "prog a b"},
      {"C:\\dir\\ \"q\"", "C:\\dir\\ \"q\""},  // backslashes and quotes as typed
      {"tab\there", "tab\there"},
      {"a\nProcess 1: forged\r\n", "a\\nProcess 1: forged\\r\\n"},
      {"\a\b\v\f", "\\a\\b\\v\\f"},
      {"\x1b[2J\x01\x1f\x7f", "\\x1b[2J\\x01\\x1f\\x7f"},
      {"\xc2\x9b" "31m \xc2\x80 \xc2\xa0 \xc3\xa9", "\\xc2\\x9b31m \\xc2\\x80 \xc2\xa0 \xc3\xa9"},
      {"\xff\xc2", "\xff\xc2"},  // not UTF-8, and no control in it
      {std::string("a\0b", 3), "a\\x00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintableText(c.text), c.printed) << c.text;
  }
}

}  // namespace
}  // namespace zorvik_test
