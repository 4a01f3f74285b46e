// libFuzzer target for the option parser. Each input is an argument vector:
// every NUL byte ends one argument (so empty arguments are easy to reach),
// and a last argument may go without its NUL. Besides the sanitizers'
// checks, every run is compared with a plain model of the option rules: the
// result code, the options seen with their values, and the child's command
// line, which must be the remaining arguments joined by single spaces, or,
// after a lone "--", a line that splits back into exactly those arguments.
#include <sanitizer/common_interface_defs.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/command_line_rules.h"
#include "params.h"

namespace {

// The option table, written out again from the rules rather than taken from
// the parser.
struct ModelOption {
  int index;
  const char* name;
  bool takes_value;
};
const ModelOption kModelOptions[] = {
    {PAR_IN, "in", true},        {PAR_OUT, "out", true},    {PAR_ERR, "err", true},
    {PAR_VERBOSE, "v", false},   {PAR_HELP, "h", false},    {PAR_LICENSE, "L", false},
    {PAR_PRIORITY, "pr", true},  {PAR_MEMORY, "m", true},   {PAR_TIME, "t", true},
    {PAR_POLL, "poll", true},    {PAR_VERSION, "-version", false}, {PAR_WALL, "w", true},
    {PAR_JSON, "json", true},    {PAR_TREE, "tree", false}, {PAR_TASKS, "p", true},
    {PAR_CPU, "c", true},        {PAR_OUTPUT, "f", true},
};

struct ModelResult {
  int code = READ_OK;
  std::map<int, std::string> values;  // options given, with their values
  int missing_value = -1;             // the option left without its value
  std::string command_line;           // the arguments joined, without "--"
  std::vector<std::string> argv;      // with "--": the child's arguments
  bool argv_as_given = false;
};

long ClampedNumber(const std::string& text) {
  const long value = strtol(text.c_str(), nullptr, 0);
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return value;
}

ModelResult Model(const std::vector<std::string>& args) {
  ModelResult result;
  if (args.empty()) {
    result.code = READ_USAGE;
    return result;
  }
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.empty()) continue;
    if (arg == "--") {
      result.argv_as_given = true;
      ++i;
      break;
    }
    if (arg == "--help" || arg == "-help" || arg == "/?" || arg == "--h") {
      result.values[PAR_HELP];  // sets -h, so a later -h is a repetition
      continue;
    }
    if (arg[0] != '-' && arg[0] != '/') break;
    const ModelOption* option = nullptr;
    for (const ModelOption& candidate : kModelOptions) {
      if (arg.compare(1, std::string::npos, candidate.name) == 0) option = &candidate;
    }
    if (option == nullptr && arg[0] == '/') break;  // an absolute path: the command
    if (option == nullptr) {
      result.code = READ_UNRECOGNIZED;
      return result;
    }
    if (result.values.count(option->index) != 0) {
      result.code = READ_DUPLICATE;
      return result;
    }
    result.values[option->index];
    if (!option->takes_value) continue;
    if (++i == args.size()) {
      result.code = READ_NO_VALUE;
      result.missing_value = option->index;
      return result;
    }
    result.values[option->index] = args[i];
  }

  if (result.values.count(PAR_HELP) != 0) {
    result.code = READ_USAGE;
  } else if (result.values.count(PAR_LICENSE) != 0) {
    result.code = READ_LICENSE;
  } else if (result.values.count(PAR_VERSION) != 0) {
    result.code = READ_VERSION;
  } else if (result.values.count(PAR_PRIORITY) != 0 &&
             (ClampedNumber(result.values[PAR_PRIORITY]) < 1 ||
              ClampedNumber(result.values[PAR_PRIORITY]) > 6)) {
    result.code = READ_BAD_PRIORITY;
  } else if (i < args.size() && result.argv_as_given) {
    result.argv.assign(args.begin() + static_cast<long>(i), args.end());
  } else if (i < args.size()) {
    for (size_t k = i; k < args.size(); ++k) {
      if (k > i) result.command_line += ' ';
      result.command_line += args[k];
    }
  } else {
    result.code = READ_NO_COMMAND_LINE;
  }
  return result;
}

[[noreturn]] void Fail(const char* what) {
  __sanitizer_report_error_summary(what);
  abort();
}

void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

bool IsResultCode(int code) {
  switch (code) {
    case READ_OK: case READ_NO_COMMAND_LINE: case READ_USAGE: case READ_DUPLICATE:
    case READ_NO_VALUE: case READ_UNRECOGNIZED: case READ_BAD_PRIORITY:
    case READ_LICENSE: case READ_VERSION:
      return true;
  }
  return false;
}

}  // namespace

// The parser writes its texts to stdout and stderr; libFuzzer's own
// -close_fd_mask=3 sends both to /dev/null while keeping its reports and the
// sanitizers' on a copy of stderr. Put first, so a flag given on the command
// line (-close_fd_mask=0 to see the texts) still wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> arguments;
  static char quiet[] = "-close_fd_mask=3";
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, quiet);
  arguments.push_back(nullptr);
  *argc += 1;
  *argv = arguments.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t start = 0; start < size;) {
    const void* nul = memchr(text + start, '\0', size - start);
    const size_t end = nul != nullptr ? static_cast<const char*>(nul) - text : size;
    args.emplace_back(text + start, end - start);
    start = end + 1;
  }

  std::vector<char*> argv;
  static char program[] = "zorvik";
  argv.push_back(program);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  CParams params{};  // value-initialised: szCommLine starts null, as in par
  const int code = params.read(static_cast<int>(argv.size() - 1), argv.data());
  const ModelResult expected = Model(args);

  Check(IsResultCode(code), "result code outside the table");
  Check(code == expected.code, "result code differs from the model");
  for (const ModelOption& option : kModelOptions) {
    const CParams::SPar& par = params.aPar[option.index];
    const auto given = expected.values.find(option.index);
    Check(par.bSet == (given != expected.values.end() ? 1 : 0), "option flag differs");
    if (!option.takes_value || given == expected.values.end() ||
        option.index == expected.missing_value) {
      Check(par.szValue == nullptr && par.nValue == 0, "value stored for no value");
      continue;
    }
    Check(par.szValue != nullptr && given->second == par.szValue, "option value differs");
    Check(par.nValue == ClampedNumber(given->second), "option number differs");
  }
  if (code == READ_OK && expected.argv_as_given) {
    Check(params.szCommLine != nullptr &&
              platform::SplitCommandLine(params.szCommLine) == expected.argv,
          "command line after -- does not split back into the arguments after it");
  } else if (code == READ_OK) {
    Check(params.szCommLine != nullptr && expected.command_line == params.szCommLine,
          "command line is not the remaining arguments joined by single spaces");
  } else {
    Check(params.szCommLine == nullptr, "command line set on a failed parse");
  }

  // The runner never frees these (its process ends); here they would pile up.
  for (CParams::SPar& par : params.aPar) delete[] par.szValue;
  delete[] params.szCommLine;
  return 0;
}
