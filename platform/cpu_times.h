// The child's CPU times as the layer reads them while it runs.
#ifndef ZORVIK_PLATFORM_CPU_TIMES_H
#define ZORVIK_PLATFORM_CPU_TIMES_H

namespace platform {

struct ProcessObject;

// Reads the child's CPU time into process->user_ns and kernel_ns: the
// kernel's exact total, split between user and kernel mode in the
// proportion of its ticks. False with errno set when it cannot be read.
bool ReadCpuTimes(ProcessObject* process);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_CPU_TIMES_H
