// The fixture started straight through the layer, as the runner starts its
// child, for tests of the layer's own calls.
#ifndef ZORVIK_TESTS_FIXTURE_PROCESS_H
#define ZORVIK_TESTS_FIXTURE_PROCESS_H

#include <string>

#include "windows_api.h"

namespace zorvik_test {

// Starts the fixture by its path with the given steps; its process handle,
// or null (a test failure already) when it cannot be created. Its process
// id goes to *pid when asked for.
HANDLE StartFixture(const std::string& steps, DWORD* pid = nullptr);

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_FIXTURE_PROCESS_H
