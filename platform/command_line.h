// Turning a Windows-style command line into what execve() needs.
#ifndef ZORVIK_PLATFORM_COMMAND_LINE_H
#define ZORVIK_PLATFORM_COMMAND_LINE_H

#include <string>
#include <vector>

namespace platform {

// Splits a command line into words by the Windows C runtime's rules: white
// space (blank or tab) separates words; double quotes group and are removed;
// backslashes are literal except before a double quote, where 2n backslashes
// and a quote give n backslashes and toggle quoting, and 2n+1 backslashes and
// a quote give n backslashes and a literal quote.
std::vector<std::string> SplitCommandLine(const char* command_line);

// The paths to try, in order, to run `program` as execvp() would: the name
// itself when it contains a slash, otherwise the name in each directory of
// `search_path` (a colon-separated list where an empty entry means the
// current directory; when null, the C library's default "/bin:/usr/bin").
std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const char* search_path);

}  // namespace platform

#endif  // ZORVIK_PLATFORM_COMMAND_LINE_H
