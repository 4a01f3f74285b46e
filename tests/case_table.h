// Helpers for tables of cases run with TEST_P: each case carries a `name`
// that names its test.
#ifndef ZORVIK_TESTS_CASE_TABLE_H
#define ZORVIK_TESTS_CASE_TABLE_H

#include <gtest/gtest.h>

#include <string>

namespace zorvik_test {

// For INSTANTIATE_TEST_SUITE_P: the test's name is the case's name.
struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case>& info) const {
    return info.param.name;
  }
};

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_CASE_TABLE_H
