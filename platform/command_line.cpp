/*
 * Splits a command line into words by the Windows runtime's quoting rules, and lists the paths
 * execvp() would try for a program name. Both functions work on plain strings and share no state.
 */
#include "command_line.h"

namespace platform {

std::vector<std::string> SplitCommandLine(const char* command_line) {
  std::vector<std::string> words;
  const char* p = command_line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;

    std::string word;
    bool quoted = false;
    // Inside quotes, blanks and tabs belong to the word; a bare "" still yields one empty word,
    // since the word is pushed whatever it holds.
    while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          ++backslashes;
          ++p;
        }
        // For three backslashes and a quote, one backslash and a literal quote are added, and
        // quoting stays as it was.
        if (*p == '"') {
          word.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            word += '"';
            ++p;
          }
          // With an even count the quote is left to toggle quoting below.
        } else {
          word.append(backslashes, '\\');
        }
      } else if (*p == '"') {
        quoted = !quoted;
        ++p;
      } else {
        word += *p++;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

std::vector<std::string> ProgramCandidates(const std::string& program,
                                           const char* search_path) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const std::string path = search_path != nullptr ? search_path : "/bin:/usr/bin";
  std::vector<std::string> candidates;
  size_t start = 0;
  for (;;) {
    const size_t colon = path.find(':', start);
    const size_t end = colon == std::string::npos ? path.size() : colon;
    std::string directory = path.substr(start, end - start);
    // An empty entry, from a leading, trailing or doubled colon, gives the bare name, which is
    // looked up in the current directory.
    candidates.push_back(directory.empty() ? program : directory + "/" + program);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates;
}

}  // namespace platform
