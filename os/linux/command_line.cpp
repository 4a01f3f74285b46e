/*
 * Expands a program name into the ordered paths an exec loop tries, splitting the search path by
 * hand.
 */
#include "command_line.h"

namespace platform {

std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const char* search_path) {
  // An empty name yields no candidates, so nothing is tried.
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string path = search_path != nullptr ? search_path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const size_t end = colon == std::string::npos ? path.size() : colon;
    std::string directory = path.substr(start, end - start);
    // An empty entry gives the bare name, so "/bin::" for "ls" yields "/bin/ls", "ls", "ls".
    candidates.push_back(directory.empty() ? program : directory + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

}  // namespace platform
