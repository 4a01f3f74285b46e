// CParams: the runner's options and the child's command line, parsed from
// the runner's own arguments.
#ifndef ZORVIK_PARAMS_H
#define ZORVIK_PARAMS_H

#include <cstdint>
#include <string>

enum {
  PAR_IN,        // -in <file>: the child's standard input
  PAR_OUT,       // -out <file>: the child's standard output
  PAR_ERR,       // -err <file>: the child's standard error
  PAR_VERBOSE,   // -v
  PAR_HELP,      // -h
  PAR_LICENSE,   // -L
  PAR_PRIORITY,  // -pr n, 1 to 6
  PAR_MEMORY,    // -m n, megabytes of 1,000,000 bytes
  PAR_TIME,      // -t n, milliseconds of user time
  PAR_POLL,      // -poll n, milliseconds
  PAR_VERSION,   // --version
  PAR_WALL,      // -w n, milliseconds of wall-clock time
  PAR_JSON,      // -json <file>: the run's result, for programs to read
  PAR_TREE,      // -tree: the child and every process it starts, as one
  PAR_TASKS,     // -p n, tasks (processes and threads) of the tree at once
  PAR_CPU,       // -c n, milliseconds of user and kernel time together
  PAR_OUTPUT,    // -f n, megabytes of 1,000,000 bytes: the largest file written
  PAR_COUNT
};

// Result codes of CParams::read; the non-zero ones become the exit code.
enum {
  READ_OK = 0,
  READ_NO_COMMAND_LINE = 12,
  READ_USAGE = 13,
  READ_DUPLICATE = 14,
  READ_NO_VALUE = 15,
  READ_UNRECOGNIZED = 16,
  READ_BAD_PRIORITY = 17,
  READ_LICENSE = 18,
  READ_VERSION = 19,
};

class CParams {
 public:
  struct SDefPar {
    const char* szName;  // as typed after the switch character
    int bNoValue;        // 1 for a plain switch, 0 when a value follows
  };

  struct SPar {
    SPar() : bSet(0), szValue(nullptr), nValue(0) {}
    int bSet;
    char* szValue;   // heap copy of the value, null for switches
    int32_t nValue;  // szValue as strtol reads it in base 0, clamped to 32 bits
  };

  // A line of the help about an option beyond the usage text.
  struct SMoreOption {
    const char* szName;  // as in aDefPar; null for one read outside it ("--")
    const char* sLine;
  };

  int read(int argc, char** argv);
  int readCommLine(int argc, char** argv, int first);
  // After "--": the arguments from `first` on, each quoted so that the
  // child gets them back exactly as they are.
  int quoteCommLine(int argc, char** argv, int first);
  static bool isSwitch(char c) { return c == '/' || c == '-'; }

  SPar aPar[PAR_COUNT];
  char* szCommLine;

  // What -h shows: the usage text, then the options beyond it.
  static std::string helpText();

  static const char* const sUsage;
  static const char* const sLicense;
  static const char* const sVersion;
  static const SDefPar aDefPar[PAR_COUNT];
  static const SMoreOption aMoreOption[];
};

// The one instance, filled by main before anything else happens.
extern CParams par;

#endif  // ZORVIK_PARAMS_H
