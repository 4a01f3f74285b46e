// The Windows C runtime's rules for a command line, both ways: how it splits
// one into arguments, and how to quote arguments so that it gives them back
// exactly. Header-only, so that the runner builds its command lines by the
// same rules on Windows, where nothing else of this layer is built.
#ifndef ZORVIK_PLATFORM_COMMAND_LINE_RULES_H
#define ZORVIK_PLATFORM_COMMAND_LINE_RULES_H

#include <string>
#include <vector>

namespace platform {

// Splits a command line into words: white space (blank or tab) separates
// words; double quotes group and are removed; backslashes are literal except
// before a double quote, where 2n backslashes and a quote give n backslashes
// and toggle quoting, and 2n+1 backslashes and a quote give n backslashes
// and a literal quote.
inline std::vector<std::string> SplitCommandLine(const char* command_line) {
  std::vector<std::string> words;
  const char* p = command_line;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;

    std::string word;
    bool quoted = false;
    while (*p != '\0' && (quoted || (*p != ' ' && *p != '\t'))) {
      if (*p == '\\') {
        size_t backslashes = 0;
        while (*p == '\\') {
          ++backslashes;
          ++p;
        }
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

// The arguments after the lone "--" that ended the options, from a whole
// command line as the system passes it to a program, before its runtime
// splits it and expands its wildcards; `values_before` is how many
// arguments "--" before that one were values of options. The program's
// name, first, is read as the runtime reads it: quotes group and are
// removed, backslashes are literal, white space ends it.
inline std::vector<std::string> ArgumentsAfterEndOfOptions(const char* command_line,
                                                           int values_before) {
  const char* p = command_line;
  for (bool quoted = false; *p != '\0' && (quoted || (*p != ' ' && *p != '\t')); ++p) {
    if (*p == '"') quoted = !quoted;
  }
  std::vector<std::string> words = SplitCommandLine(p);
  int dashes = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--" && dashes++ == values_before) {
      return std::vector<std::string>(words.begin() + static_cast<long>(i) + 1, words.end());
    }
  }
  return {};
}

// Appends one argument to a command line so that SplitCommandLine gives it
// back as it is: as it stands when it holds no blank, tab or quote and is
// not empty, else in quotes, with every quote escaped and the backslashes
// before a quote, or before the closing quote, doubled.
inline void AppendQuotedArgument(const std::string& argument, std::string* command_line) {
  if (!command_line->empty()) *command_line += ' ';
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
    *command_line += argument;
    return;
  }
  *command_line += '"';
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote escape; elsewhere they are literal.
    command_line->append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    *command_line += c;
  }
  command_line->append(2 * backslashes, '\\');
  *command_line += '"';
}

}  // namespace platform

#endif  // ZORVIK_PLATFORM_COMMAND_LINE_RULES_H
