// The system boundary under the runner, called directly: the command
// line's rules, the redirection files, errors and the child itself.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "command_line.h"
#include "fixture_process.h"
#include "os/child.h"
#include "os/files.h"
#include "watch/meter.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

using Words = std::vector<std::string>;

struct SplitCase {
  const char* command_line;
  Words words;
};

TEST(SplitCommandLine, FollowsTheWindowsRuntimeRules) {
  const SplitCase cases[] = {
      {"", {}},
      {" \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  lead   trail  ", {"lead", "trail"}},
      {"\"a b\" c", {"a b", "c"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"a \"\" b", {"a", "", "b"}},
      {"a\\b c\\\\d", {"a\\b", "c\\\\d"}},          // backslashes are literal...
      {"trailing\\", {"trailing\\"}},
      {"\\\"a", {"\"a"}},                            // ...1 and a quote: a quote
      {"\\\\\"a b\"", {"\\a b"}},                    // 2 and a quote: 1, quoting on
      {"\\\\\\\"a b", {"\\\"a", "b"}},               // 3 and a quote: 1 and a quote
      {"\"x\\\\\\\\\" y", {"x\\\\", "y"}},           // 4 and a quote: 2, quoting off
      {"\"in \\\"quotes\\\"\"", {"in \"quotes\""}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(platform::SplitCommandLine(c.command_line), c.words) << c.command_line;
  }
}

// Every string over the characters the rules treat specially, up to
// `length` of them.
std::vector<std::string> AllStrings(size_t length) {
  const std::string alphabet = "a \t\"\\";
  std::vector<std::string> strings = {""};
  for (size_t begin = 0, end = 1, n = 0; n < length; ++n) {
    for (size_t i = begin; i < end; ++i) {
      for (const char c : alphabet) strings.push_back(strings[i] + c);
    }
    begin = end;
    end = strings.size();
  }
  return strings;
}

Words SplitQuoted(const Words& arguments) {
  std::string line;
  for (const std::string& argument : arguments) platform::AppendQuotedArgument(argument, &line);
  return platform::SplitCommandLine(line.c_str());
}

// The statm parser by hand reads what the kernel writes, and refuses
// anything else rather than read a wrong figure.
TEST(ParseStatm, ReadsTheKernelsLineAndNothingElse) {
  const struct {
    const char* text;
    bool parsed;
    uint64_t size, resident, data;
  } cases[] = {
      {"2156 1408 1152 1 0 213 0\n", true, 2156, 1408, 213},
      {"18446744073709551615 0 0 0 0 7\n", true, UINT64_MAX, 0, 7},
      {"18446744073709551616 0 0 0 0 7\n", false, 0, 0, 0},
      {"1 2 3 4 5\n", false, 0, 0, 0},
      {"1 2 3 4 5 x\n", false, 0, 0, 0},
      {"1 2 3 -4 5 6\n", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    platform::StatmFigures figures;
    EXPECT_EQ(platform::ParseStatm(c.text, &figures), c.parsed) << c.text;
    if (!c.parsed) continue;
    EXPECT_EQ(figures.size, c.size) << c.text;
    EXPECT_EQ(figures.resident, c.resident) << c.text;
    EXPECT_EQ(figures.data, c.data) << c.text;
  }
}

TEST(AppendQuotedArgument, SplitsBackIntoExactlyTheArguments) {
  const Words hostile[] = {
      {""},
      {"", "", ""},
      {"prog", "a b", "\t", "tab\there"},
      {"say \"hi\"", "\"", "\"\"", "a\"b c"},
      {"back\\", "back\\\\", "sp ace\\", "\\\"", "\\\\\"x\\"},  // before a quote or the end
      {"C:\\Program Files\\x\\", "\\\\server\\share"},
      {"new\nline", "-m", "--", "*", "%PATH%", "'single'"},
  };
  for (const Words& arguments : hostile) EXPECT_EQ(SplitQuoted(arguments), arguments);

  // Every string of up to five of those characters, alone and in pairs.
  const std::vector<std::string> five = AllStrings(5), three = AllStrings(3);
  for (const std::string& argument : five) {
    ASSERT_EQ(SplitQuoted({argument}), Words({argument})) << "[" << argument << "]";
  }
  for (const std::string& first : three) {
    for (const std::string& second : three) {
      ASSERT_EQ(SplitQuoted({first, second}), Words({first, second}))
          << "[" << first << "] [" << second << "]";
    }
  }
}

// Only what needs it is quoted, so that a plain command line reads as typed.
TEST(AppendQuotedArgument, LeavesPlainArgumentsAsTheyAre) {
  std::string line;
  for (const char* argument : {"prog", "-x", "a\\b", "trailing\\", "x=1"}) {
    platform::AppendQuotedArgument(argument, &line);
  }
  EXPECT_EQ(line, "prog -x a\\b trailing\\ x=1");
}

// What follows the "--" that ended the options, from the command line as
// Windows passes it, which a value "--" before it does not end.
TEST(ArgumentsAfterEndOfOptions, TakesThemFromTheWholeCommandLine) {
  const struct {
    const char* command_line;
    int values_before;
    Words arguments;
  } cases[] = {
      {"zorvik.exe -- prog *.txt \"a b\"", 0, {"prog", "*.txt", "a b"}},
      {"zorvik.exe -v -- prog --", 0, {"prog", "--"}},
      {"zorvik.exe -out -- -- prog x?", 1, {"prog", "x?"}},
      {"zorvik.exe -out \"--\" -- prog", 1, {"prog"}},
      // The program's name: quotes group, a backslash before one is literal.
      {"\"C:\\Program Files\\z\\\" -- prog", 0, {"prog"}},
      {"\"C:\\dir\\z.exe\"\t-- \"\"", 0, {""}},
      {"zorvik.exe -m 5 prog", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ArgumentsAfterEndOfOptions(c.command_line, c.values_before), c.arguments)
        << c.command_line;
  }
}

TEST(ProgramCandidates, SearchesLikeExecvp) {
  EXPECT_EQ(platform::ProgramCandidates("sub/prog", "/x"), Words({"sub/prog"}));
  EXPECT_EQ(platform::ProgramCandidates("/abs/prog", "/x"), Words({"/abs/prog"}));
  EXPECT_EQ(platform::ProgramCandidates("prog", "/x:/y"), Words({"/x/prog", "/y/prog"}));
  // An empty entry, anywhere, is the current directory.
  EXPECT_EQ(platform::ProgramCandidates("prog", ":/x::/y:"),
            Words({"prog", "/x/prog", "prog", "/y/prog", "prog"}));
  EXPECT_EQ(platform::ProgramCandidates("prog", nullptr), Words({"/bin/prog", "/usr/bin/prog"}));
  EXPECT_EQ(platform::ProgramCandidates("", "/x"), Words());
}

// Opens the redirection file of stream n; kNoFile, with the failure's
// code in *error, when it cannot.
os::File OpenStd(int n, const std::string& path, int* error = nullptr) {
  os::File file = os::kNoFile;
  const os::Failure failure = os::OpenStdFile(n, path.c_str(), &file);
  if (error != nullptr) *error = failure ? failure.code : 0;
  return file;
}

// A second open of a regular file while the first is held, as runs that
// share an input file or collide on an output file make them: only inputs
// share.
TEST(OpenStdFile, OnlyInputsMayOpenOneFileTogether) {
  struct Open2 {
    int first, second;
    bool second_opens;
  };
  const Open2 cases[] = {{0, 0, true}, {0, 1, false}, {1, 0, false}, {1, 2, false}};
  TempDir dir;
  const std::string file = dir.Path("file");
  WriteFile(file, "content\n");
  for (const Open2& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
    // An output open truncates: the content is put back for each case.
    WriteFile(file, "content\n");
    const os::File first = OpenStd(c.first, file);
    ASSERT_NE(first, os::kNoFile);
    int error = 0;
    const os::File second = OpenStd(c.second, file, &error);
    EXPECT_EQ(second != os::kNoFile, c.second_opens);
    if (second != os::kNoFile) {
      os::CloseFile(second);
    } else {
      EXPECT_EQ(error, EBUSY);
    }
    os::CloseFile(first);
  }
}

// Devices are never locked: any number of output opens of /dev/null hold
// at once.
TEST(OpenStdFile, DevicesAreNotLocked) {
  const os::File files[] = {OpenStd(1, "/dev/null"), OpenStd(2, "/dev/null"),
                            OpenStd(0, "/dev/null")};
  for (os::File file : files) {
    EXPECT_NE(file, os::kNoFile);
    os::CloseFile(file);
  }
}

TEST(OpenStdFile, OutputIsTheRunsAloneAndTheLoserTruncatesNothing) {
  TempDir dir;
  const std::string file = dir.Path("file");
  WriteFile(file, "content\n");

  const os::File first = OpenStd(0, file);
  ASSERT_NE(first, os::kNoFile);
  int error = 0;
  EXPECT_EQ(OpenStd(1, file, &error), os::kNoFile);
  EXPECT_EQ(error, EBUSY);
  EXPECT_EQ(ReadFile(file), "content\n");
  os::CloseFile(first);

  const os::File second = OpenStd(1, file);
  ASSERT_NE(second, os::kNoFile);
  EXPECT_EQ(ReadFile(file), "");
  os::CloseFile(second);
}

TEST(OpenStdFile, RefusesMissingFilesAndDirectories) {
  TempDir dir;
  struct Refusal {
    std::string path;
    int n, error;
  };
  const Refusal refusals[] = {
      {dir.Path("missing"), 0, ENOENT},
      {dir.Path("no/such/dir"), 1, ENOENT},
      {dir.path(), 0, EISDIR},
      {dir.path(), 2, EISDIR},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path);
    int error = 0;
    EXPECT_EQ(OpenStd(r.n, r.path, &error), os::kNoFile);
    EXPECT_EQ(error, r.error);
  }
}

// Only a regular file has a size that a limit can hold.
TEST(RegularFileSize, OnlyARegularFileHasOne) {
  TempDir dir;
  WriteFile(dir.Path("file"), "12345");
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    int flags;
    bool regular;
  } cases[] = {
      {dir.Path("file"), O_RDONLY, true},
      {"/dev/null", O_WRONLY, false},
      // Opened for reading and writing, a FIFO opens without a peer.
      {dir.Path("fifo"), O_RDWR, false},
  };
  for (const auto& c : cases) {
    const int fd = open(c.path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.path;
    uint64_t size = 0;
    EXPECT_EQ(os::RegularFileSize(fd, &size), c.regular) << c.path;
    if (c.regular) {
      EXPECT_EQ(size, 5u);
    }
    close(fd);
  }
  uint64_t size = 0;
  EXPECT_FALSE(os::RegularFileSize(os::kNoFile, &size));
}

TEST(ErrorText, GivesTheSystemTextWithANewline) {
  EXPECT_EQ(os::ErrorText(ENOENT), "No such file or directory\n");
}

// How the child ended, once known.
os::Ending EndingOf(os::Child* child) {
  os::Ending ending;
  ending.signal = -1;
  EXPECT_TRUE(child->ending(&ending));
  return ending;
}

TEST(Child, WaitEndsAtTheTimeOutOrAtTheChildsEnd) {
  auto sleeper = StartFixture("sleep 5000");
  ASSERT_NE(sleeper, nullptr);
  EXPECT_EQ(sleeper->wait(20), os::Wake::kDeadline);
  EXPECT_FALSE(HasEnded(sleeper.get()));
  os::Ending ending;
  EXPECT_FALSE(sleeper->ending(&ending)) << "still running";
  EXPECT_FALSE(sleeper->stop(1));

  auto quick = StartFixture("exit 7");
  ASSERT_NE(quick, nullptr);
  EXPECT_EQ(quick->wait(os::kNoDeadline), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(quick.get()));
  EXPECT_EQ(EndingOf(quick.get()).exit_code, 7u);
}

TEST(Child, StopReturnsOnceTheChildHasEnded) {
  auto child = StartFixture("ignoresig sleep 5000");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->wait(20), os::Wake::kDeadline);
  EXPECT_FALSE(child->stop(3));
  EXPECT_EQ(child->wait(0), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(child.get()));
}

TEST(Child, EndingTellsAnExitFromADeathBySignal) {
  auto exited = StartFixture("exit 3");
  ASSERT_NE(exited, nullptr);
  os::Ending ending;
  // Not before the end has been seen.
  EXPECT_FALSE(exited->ending(&ending));
  EXPECT_EQ(exited->wait(os::kNoDeadline), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(exited.get()));
  ending = EndingOf(exited.get());
  EXPECT_EQ(ending.exit_code, 3u);
  EXPECT_EQ(ending.signal, 0);
  EXPECT_FALSE(ending.core_dumped);

  auto killed = StartFixture("sleep 5000");
  ASSERT_NE(killed, nullptr);
  EXPECT_EQ(killed->wait(20), os::Wake::kDeadline);
  ASSERT_EQ(kill(static_cast<pid_t>(killed->id()), SIGTERM), 0);
  EXPECT_EQ(killed->wait(os::kNoDeadline), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(killed.get()));
  ending = EndingOf(killed.get());
  EXPECT_EQ(ending.signal, SIGTERM);
  EXPECT_FALSE(ending.core_dumped);

  // Stopped, whatever exit code it was given.
  auto stopped = StartFixture("ignoresig sleep 5000");
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->wait(20), os::Wake::kDeadline);
  EXPECT_FALSE(stopped->stop(2));
  ending = EndingOf(stopped.get());
  EXPECT_EQ(ending.signal, SIGKILL);
  EXPECT_FALSE(ending.core_dumped);
}

// Whether a process that crashes in `dir` with its core size limit raised
// leaves a core here: that depends on the system (core_pattern, a
// container's limits), so a process of the test's own finds out first.
bool CoresAreWritten(const std::string& dir) {
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    core.rlim_cur = core.rlim_max;
    setrlimit(RLIMIT_CORE, &core);
    if (chdir(dir.c_str()) == 0) raise(SIGSEGV);
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WCOREDUMP(status);
}

TEST(Child, EndingTellsACoreDumped) {
  TempDir dir;
  if (!CoresAreWritten(dir.path())) GTEST_SKIP() << "this system writes no core for a crash";
  auto crashed = StartFixture("dumpcore " + dir.path());
  ASSERT_NE(crashed, nullptr);
  EXPECT_EQ(crashed->wait(os::kNoDeadline), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(crashed.get()));
  const os::Ending ending = EndingOf(crashed.get());
  EXPECT_EQ(ending.signal, SIGSEGV);
  EXPECT_TRUE(ending.core_dumped);
}

// The child's own peak, not its current resident set, nor the peak of the
// memory it shared with this process before its program started, which the
// kernel's rusage of it would show.
TEST(Child, PeakResidentSetIsTheChildsOwn) {
  constexpr size_t kOwn = 64 << 20;
  std::vector<char> held(kOwn, 1);  // this process's resident set, well above the child's
  auto child = StartFixture("touch 30000000 free sleep 20000");
  ASSERT_NE(child, nullptr);
  // Read until the child has been read at its peak.
  os::Figures figures;
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
    EXPECT_EQ(child->wait(20), os::Wake::kDeadline);
    ASSERT_FALSE(child->read(&figures));
    if (figures.resident_peak >= 30000000u) break;
  }
  EXPECT_GE(figures.resident_peak, 30000000u);
  EXPECT_LT(figures.resident_peak, kOwn);
  EXPECT_FALSE(child->stop(1));
  EXPECT_EQ(held[kOwn - 1], 1);
}

// A candidate that is not executable is passed over, as execvp passes it.
TEST(Child, SearchSkipsAFileThatCannotBeRun) {
  TempDir dir;
  WriteFile(dir.Path(kFixture), "not a program\n");
  const char* old_path = getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", (dir.path() + ":" + kBinDir).c_str(), 1);
  os::Failure failure;
  auto child = StartCommand(std::string(kFixture) + " exit 5", &failure);
  if (old_path != nullptr) setenv("PATH", saved.c_str(), 1);
  else unsetenv("PATH");
  ASSERT_NE(child, nullptr) << failure.step << " failed, error " << failure.code;
  EXPECT_EQ(child->wait(os::kNoDeadline), os::Wake::kEnded);
  EXPECT_TRUE(HasEnded(child.get()));
  EXPECT_EQ(EndingOf(child.get()).exit_code, 5u);
}

// The program's own start fails as the invoking step, with the errno of
// the failed execve().
TEST(Child, StartFailsWithTheErrnoOfTheFailedStep) {
  TempDir dir;
  WriteFile(dir.Path("plain"), "not a program\n");
  WriteFile(dir.Path("garbage"), "\x7f" "ELF garbage\n");
  chmod(dir.Path("garbage").c_str(), 0755);
  struct Failure {
    std::string command_line;
    int error;
  };
  const Failure failures[] = {
      {"", ENOENT},
      {"   ", ENOENT},
      {dir.Path("missing"), ENOENT},
      {dir.Path("plain"), EACCES},
      {dir.path(), EACCES},
      {dir.Path("garbage"), ENOEXEC},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.command_line);
    os::Failure failure;
    EXPECT_EQ(StartCommand(f.command_line, &failure), nullptr);
    EXPECT_EQ(failure.kind, os::Step::kInvoking);
    EXPECT_EQ(failure.code, f.error);
    EXPECT_EQ(os::LastError(), f.error);
  }
}

}  // namespace
}  // namespace zorvik_test
