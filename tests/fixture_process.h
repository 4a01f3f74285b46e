// The fixture started straight through the system boundary, as the runner
// starts its child, for tests of the boundary's own calls.
#ifndef ZORVIK_TESTS_FIXTURE_PROCESS_H
#define ZORVIK_TESTS_FIXTURE_PROCESS_H

#include <memory>
#include <string>

#include "os/child.h"

namespace zorvik_test {

// Starts the fixture by its path with the given steps, under `limits`; null
// (a test failure already) when it cannot be started.
std::unique_ptr<os::Child> StartFixture(const std::string& steps, const Limits& limits = {});

// Starts `command_line`; null, with the failure in *failure, when it cannot
// be started.
std::unique_ptr<os::Child> StartCommand(std::string command_line, os::Failure* failure,
                                        const Limits& limits = {});

// Whether the child is seen to have ended at a reading now.
bool HasEnded(os::Child* child);

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_FIXTURE_PROCESS_H
