// The runner's own limit on open files, raised for a tree it measures.
//
// The runner holds a few descriptors for each process of a tree it
// measures (watch/process_tree.h), and a tree may hold thousands: it
// raises its soft limit as far as the hard one lets it. What it starts
// gets the limit it was started with.
#ifndef ZORVIK_PLATFORM_DESCRIPTOR_LIMIT_H
#define ZORVIK_PLATFORM_DESCRIPTOR_LIMIT_H

#include <sys/resource.h>

namespace platform {

// Raises this program's soft limit on open files to its hard limit. Keeps
// the limit it found for StartingDescriptorLimit.
void RaiseDescriptorLimit();

// The limit this program was started with, for a new process to get back;
// false when it never changed.
bool StartingDescriptorLimit(rlimit* limit);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_DESCRIPTOR_LIMIT_H
