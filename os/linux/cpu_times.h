// The child's CPU times as the layer reads them while it runs.
#ifndef ZORVIK_PLATFORM_CPU_TIMES_H
#define ZORVIK_PLATFORM_CPU_TIMES_H

namespace platform {

struct ProcessObject;

// Reads the child's CPU time into process->user_ns and kernel_ns: the
// kernel's exact total, split between user and kernel mode in the
// proportion of its ticks. False with errno set when it cannot be read.
bool ReadCpuTimes(ProcessObject* process);

// The same, unless the child has ended: then its final times, read from its
// zombie, and process->ended with how it ended. Nothing else changes. False
// with errno set when neither can be read.
bool ReadCpuTimesOrEnd(ProcessObject* process);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_CPU_TIMES_H
