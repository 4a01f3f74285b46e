#include "fixture_process.h"

#include <gtest/gtest.h>

#include "zorvik_run.h"

namespace zorvik_test {

HANDLE StartFixture(const std::string& steps, DWORD* pid) {
  std::string command_line = std::string(kBinDir) + "/" + kFixture + " " + steps;
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                      NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start " << command_line << ": error " << GetLastError();
    return nullptr;
  }
  CloseHandle(pi.hThread);
  if (pid != nullptr) *pid = pi.dwProcessId;
  return pi.hProcess;
}

}  // namespace zorvik_test
