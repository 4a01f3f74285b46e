// A step that failed: its name, and the system's code for why. The runner
// prints the name (or, for the steps its own texts name, that text) and
// then the system's text for the code, and exits with the code.
#ifndef ZORVIK_OS_FAILURE_H
#define ZORVIK_OS_FAILURE_H

#include <string>

namespace os {

// The steps the runner has texts of its own for; every other step is
// named by `Failure::step`.
enum class Step {
  kOther,      // "Error in <step>: "
  kInvoking,   // the child could not be created: "Error during invoking: "
  kReadTimes,  // its times could not be read: "Error in GetProcessTimes."
  kTerminate,  // it could not be ended: "Error in TerminateProcess: "
};

struct Failure {
  Step kind = Step::kOther;
  const char* step = nullptr;  // null: no failure
  int code = 0;                // errno on Linux, the last error on Windows

  explicit operator bool() const { return step != nullptr; }
};

// The code of the last failure of the calling thread, as the system keeps
// it (its last error on Windows); set again by every failure.
int LastError();
void SetLastError(int code);

// A failure of `step` with `code`, which becomes the last error.
inline Failure Failed(const char* step, int code, Step kind = Step::kOther) {
  SetLastError(code);
  Failure failure;
  failure.kind = kind;
  failure.step = step;
  failure.code = code;
  return failure;
}

// The system's own text for an error code, ending with one newline.
std::string ErrorText(int code);

}  // namespace os

#endif  // ZORVIK_OS_FAILURE_H
