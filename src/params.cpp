#include "params.h"

#include <cassert>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/command_line_rules.h"

CParams par;

#define ZORVIK_VERSION_LINE \
  "zorvik 1.1 compiled 20111023 1326, (c) the zorvik developers, MIT License"

const char* const CParams::sVersion = ZORVIK_VERSION_LINE;

const char* const CParams::sUsage =
    ZORVIK_VERSION_LINE "\n"
    "  Addresses: the zorvik project's issue tracker, where its developers answer\n"
    "\n"
    "Usage: zorvik.exe [option [value]] <command line>\n"
    "\n"
    "zorvik runs a specified child process and watches it against memory and time\n"
    "usage. If the limits are exceeded the child process is terminated. However\n"
    "terminating a proces with real-time priority may be impossible.\n"
    "Application works under NT/XP/2K or higher.\n"
    "\n"
    "Options:\n"
    " -h          - display this screen\n"
    " -L          - show license\n"
    " --version\n"
    " -m n        - memory limit in MB\n"
    " -t n        - time limit in ms\n"
    " -v          - verbose\n"
    " -in <file>  - input file (default is the input of zorvik.exe)\n"
    " -out <file> - ouput file (default is the output of zorvik.exe)\n"
    " -err <file> - error file (default is the standard error of zorvik.exe)\n"
    " -pr n       - priority of the child process: 1=idle, 2=low, 3=normal,\n"
    "               4=above normal, 5=high, 6=real-time priority\n"
    " -poll n     - polling interval in ms to watch for memory limit\n"
    "               (if -m specified), default: 100ms\n"
    "\n"
    "Example: zorvik.exe -m 4 -t 1000 test.exe <in.txt >out.txt\n"
    "\n";

// The options this program has beyond those of the usage text, shown after
// it in its style, one line each. A line shows only when its option is in
// the parser's table (aDefPar), so that the help never offers an option
// the parser would refuse; "--" ends the options and is always read.
const CParams::SMoreOption CParams::aMoreOption[] = {
    {"w", " -w n        - wall-clock limit in ms"},
    {"c", " -c n        - CPU time limit in ms, user and system time"},
#ifndef _WIN32
    // Windows has no limit on the size of the files a process writes.
    {"f", " -f n        - output limit in MB for each file the child writes"},
#endif
    {"p", " -p n        - task limit: processes and threads of the child's tree"},
    {"tree", " -tree       - watch, limit and end every process the child starts"},
    {"json", " -json <file> - write the run's result as JSON"},
    {nullptr, " --          - end of the options: the child's arguments follow as given"},
};

const char* const CParams::sLicense =
    "zorvik - runs a child process under memory and time limits\n"
    "Copyright (c) 2026 the zorvik developers\n"
    "\n"
    "zorvik is free software under the MIT License: anyone may use, copy,\n"
    "modify, merge, publish, distribute, sublicense and sell copies of it,\n"
    "provided that the copyright notice and the licence's permission notice\n"
    "are included in all copies or substantial portions of it.\n"
    "\n"
    "zorvik is provided \"as is\", without warranty of any kind.\n"
    "\n"
    "The full text of the licence is in the file LICENSE distributed with zorvik.\n";

const CParams::SDefPar CParams::aDefPar[PAR_COUNT] = {
    {"in", 0}, {"out", 0},  {"err", 0}, {"v", 1},    {"h", 1},        {"L", 1},
    {"pr", 0}, {"m", 0},    {"t", 0},   {"poll", 0}, {"-version", 1}, {"w", 0},
    {"json", 0}, {"tree", 1}, {"p", 0},  {"c", 0},  {"f", 0},
};

namespace {

// Help words: not options of the table, so never reported as repeated.
bool isHelpWord(const char* arg) {
  return strcmp(arg, "--help") == 0 || strcmp(arg, "-help") == 0 ||
         strcmp(arg, "/?") == 0 || strcmp(arg, "--h") == 0;
}

// strtol in base 0, kept to the 32-bit range of nValue: a number beyond it
// reads as the largest or smallest 32-bit value.
int32_t toValue(const char* text) {
  const long value = strtol(text, nullptr, 0);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

}  // namespace

std::string CParams::helpText() {
  std::string sText = sUsage;
  sText += "More options:\n";
  for (const SMoreOption& option : aMoreOption) {
    int j = 0;
    while (option.szName != nullptr && j < PAR_COUNT &&
           strcmp(option.szName, aDefPar[j].szName) != 0) {
      ++j;
    }
    if (j == PAR_COUNT) continue;
    sText += option.sLine;
    sText += "\n";
  }
  return sText + "\n";
}

int CParams::read(int argc, char** argv) {
  if (argc <= 1) {
    printf("zorvik: No files specified. Try \"zorvik -h\".\n");
    return READ_USAGE;
  }

  int i = 1;
  bool bArgvAsGiven = false;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] == '\0') continue;
    // The end of the options: what follows is the child's argv as it is,
    // not a command line to be split again.
    if (strcmp(arg, "--") == 0) {
      bArgvAsGiven = true;
      ++i;
      break;
    }
    if (isHelpWord(arg)) {
      aPar[PAR_HELP].bSet = 1;
      continue;
    }
    if (!isSwitch(arg[0])) break;  // the child's command line starts here

    const char* name = arg + 1;
    int j = 0;
    while (j < PAR_COUNT && strcmp(name, aDefPar[j].szName) != 0) ++j;
#ifndef _WIN32
    // Every absolute path here begins with '/': a word that names no option
    // is the program of the command line, and a missing one fails to start.
    // On Windows '/' is the switch character and paths are written with a
    // drive letter and backslashes, so there such a word is an unrecognized
    // option, as every Windows program takes it.
    if (j == PAR_COUNT && arg[0] == '/') break;
#endif
    if (j == PAR_COUNT) {
      fprintf(stderr, "Unrecognized option: %s\n", name);
      return READ_UNRECOGNIZED;
    }
#ifdef _WIN32
    // Windows has no limit on the size of the files a process writes.
    if (j == PAR_OUTPUT) {
      fprintf(stderr, "Option %s is not supported on Windows\n", aDefPar[j].szName);
      return READ_UNRECOGNIZED;
    }
#endif
    if (aPar[j].bSet) {
      fprintf(stderr, "Option %s specified more than once\n", aDefPar[j].szName);
      return READ_DUPLICATE;
    }
    aPar[j].bSet = 1;
    if (aDefPar[j].bNoValue) continue;

    if (++i >= argc) {
      fprintf(stderr, "No value specified for option %s\n", aDefPar[j].szName);
      return READ_NO_VALUE;
    }
    const size_t nLen = strlen(argv[i]) + 1;
    aPar[j].szValue = new char[nLen];
    memcpy(aPar[j].szValue, argv[i], nLen);
    aPar[j].nValue = toValue(aPar[j].szValue);
  }

  if (aPar[PAR_HELP].bSet) {
    fputs(helpText().c_str(), stdout);
    return READ_USAGE;
  }
  if (aPar[PAR_LICENSE].bSet) {
    fputs(sLicense, stdout);
    return READ_LICENSE;
  }
  if (aPar[PAR_VERSION].bSet) {
    printf("%s\n", sVersion);
    return READ_VERSION;
  }
  if (aPar[PAR_PRIORITY].bSet &&
      (aPar[PAR_PRIORITY].nValue < 1 || aPar[PAR_PRIORITY].nValue > 6)) {
    fprintf(stderr, "Invalid value for priority: %ld\n",
            static_cast<long>(aPar[PAR_PRIORITY].nValue));
    return READ_BAD_PRIORITY;
  }
  if (i < argc) return bArgvAsGiven ? quoteCommLine(argc, argv, i) : readCommLine(argc, argv, i);
  fprintf(stderr, "No command line on input (only switches detected)\n");
  return READ_NO_COMMAND_LINE;
}

// Joins the arguments from `first` on with single spaces, adding no quotes:
// an argument that held spaces reaches the child as several words.
int CParams::readCommLine(int argc, char** argv, int first) {
  ptrdiff_t nLen = 0;
  for (int i = first; i < argc; ++i) nLen += static_cast<ptrdiff_t>(strlen(argv[i])) + 1;
  szCommLine = new char[nLen];
  char* pch = szCommLine;
  for (int i = first; i < argc; ++i) {
    const size_t n = strlen(argv[i]);
    memcpy(pch, argv[i], n);
    pch += n;
    *pch++ = i + 1 < argc ? ' ' : '\0';
  }
  assert(pch-szCommLine == nLen);
  return READ_OK;
}

int CParams::quoteCommLine(int argc, char** argv, int first) {
  std::vector<std::string> aArguments(argv + first, argv + argc);
#ifdef _WIN32
  // The runtime has replaced each argument with wildcards by the names of
  // the files it matches (see main.cpp). Those after "--" are promised as
  // given: they are taken from the command line as the system passed it.
  int nValuesBefore = 0;
  for (int i = 1; i < first - 1; ++i) nValuesBefore += strcmp(argv[i], "--") == 0;
  aArguments = platform::ArgumentsAfterEndOfOptions(GetCommandLineA(), nValuesBefore);
#endif
  std::string sLine;
  for (const std::string& sArgument : aArguments) platform::AppendQuotedArgument(sArgument, &sLine);
  szCommLine = new char[sLine.size() + 1];
  memcpy(szCommLine, sLine.c_str(), sLine.size() + 1);
  return READ_OK;
}
