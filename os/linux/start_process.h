// Starting the child: its program, streams, priority and limits, under the
// memory watch and, with a tree, the whole-tree watch.
#ifndef ZORVIK_PLATFORM_START_PROCESS_H
#define ZORVIK_PLATFORM_START_PROCESS_H

#include "os/child.h"

namespace platform {

struct ProcessObject;

// Starts the child of `plan` into `process`, and returns once its program
// runs, or with the step that failed, the failed child reaped.
os::Failure StartProcess(const os::ChildPlan& plan, ProcessObject* process);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_START_PROCESS_H
