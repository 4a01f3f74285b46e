// A small, strict JSON reader for the tests: what the runner writes is read
// back as a program would read it, not searched for strings.
#ifndef ZORVIK_TESTS_JSON_READER_H
#define ZORVIK_TESTS_JSON_READER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zorvik_test {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  int64_t number = 0;  // only integers are read
  std::string string;  // \u escapes decoded to UTF-8
  std::vector<Json> array;
  std::vector<std::pair<std::string, Json>> members;  // in the order written

  bool IsNull() const { return type == Type::kNull; }
  // The member of an object; fails the current test when there is none.
  const Json& operator[](const std::string& name) const;
  // The member names, in order.
  std::vector<std::string> Names() const;
  // An array of strings, as a vector; fails the test for anything else.
  std::vector<std::string> Strings() const;
};

// Parses `text` as one JSON value, with nothing after it but white space;
// fails the current test, and gives a null, when it is not that.
Json ParseJson(const std::string& text);

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_JSON_READER_H
