// <sys/pidfd.h> of glibc 2.36 (Debian 12) declares its functions without C
// linkage when included from C++; later versions add it themselves.
#ifndef ZORVIK_PLATFORM_PIDFD_H
#define ZORVIK_PLATFORM_PIDFD_H

#include <signal.h>

extern "C" {
#include <sys/pidfd.h>
}

#endif  // ZORVIK_PLATFORM_PIDFD_H
