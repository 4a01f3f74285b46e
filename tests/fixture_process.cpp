/*
 * Starts a child through the os layer: StartCommand fills a plan and hands back the started child,
 * or null with *failure set; StartFixture adds the fixture's path from the binary directory and
 * records a test failure when the start fails; HasEnded reads the child's figures once.
 */
#include "fixture_process.h"

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {

std::unique_ptr<os::Child> StartCommand(std::string command_line, os::Failure* failure,
                                        const Limits& limits) {
  os::ChildPlan plan;
  // Points into this function's own copy of the line, so start() must use it before the function
  // returns.
  plan.command_line = command_line.data();
  plan.limits = limits;
  auto child = std::make_unique<os::Child>();
  *failure = child->start(plan);
  if (*failure) return nullptr;
  return child;
}

std::unique_ptr<os::Child> StartFixture(const std::string& steps, const Limits& limits) {
  const std::string command_line = std::string(kBinDir) + "/" + kFixture + " " + steps;
  os::Failure failure;
  std::unique_ptr<os::Child> child = StartCommand(command_line, &failure, limits);
  if (child == nullptr) {
    ADD_FAILURE() << "cannot start " << command_line << ": " << failure.step << " failed, error "
                  << failure.code;
  }
  return child;
}

bool HasEnded(os::Child* child) {
  os::Figures figures;
  // A true result is recorded as a test failure, yet figures.ended is still returned.
  EXPECT_FALSE(child->read(&figures));
  return figures.ended;
}

}  // namespace zorvik_test
