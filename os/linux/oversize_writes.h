// The limit on the size of the files the child writes (the output limit of
// run_limits.h), and the ends it causes. The kernel holds every
// write to it, the child's and those of every process it starts, which
// inherit it: no file grows past it, and the writer that tries gets
// SIGXFSZ, which ends it unless it catches or ignores it (the write then
// fails with EFBIG). Pipes, terminals and sockets have no size, and are not
// limited.
#ifndef ZORVIK_PLATFORM_OVERSIZE_WRITES_H
#define ZORVIK_PLATFORM_OVERSIZE_WRITES_H

#include <stdint.h>
#include <sys/resource.h>

namespace platform {

// The RLIMIT_FSIZE of a child held to files of `bytes` (0: none): soft and
// hard both, that many bytes or this program's own hard limit where it is
// lower (only a privileged process may raise a hard limit). False when
// there is none to set.
bool ChildFileSizeLimit(uint64_t bytes, rlimit* limit);

struct ProcessObject;

// Whether a process of the child's run has died of SIGXFSZ, a write past
// its file size limit: the child itself once its end is known, and with a
// tree any process of it seen to end (one reaped by its parent before it
// was ever seen is missed, and, before Linux 6.15, one reaped by its
// parent before it was seen to end).
bool EndedByOversizeWrite(ProcessObject* process);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_OVERSIZE_WRITES_H
