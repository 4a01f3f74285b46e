// Turning a Windows-style command line into what execve() needs.
#ifndef ZORVIK_PLATFORM_COMMAND_LINE_H
#define ZORVIK_PLATFORM_COMMAND_LINE_H

#include <string>
#include <vector>

#include "os/command_line_rules.h"  // SplitCommandLine

namespace platform {

// The paths to try, in order, to run `program` as execvp() would: the name
// itself when it contains a slash, otherwise the name in each directory of
// `search_path` (a colon-separated list where an empty entry means the
// current directory; when null, the C library's default "/bin:/usr/bin").
std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const char* search_path);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_COMMAND_LINE_H
