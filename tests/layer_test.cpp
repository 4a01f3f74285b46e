// The layer of Windows calls, called directly.
#include <errno.h>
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
#include "watch/committed_memory.h"
#include "fixture_process.h"
#include "windows_api.h"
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

HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD share = 0) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, share, &sa, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// A second open of a regular file while the first is held, as runs that
// share an input file or collide on an output file make them.
TEST(CreateFileA, OnlyReadersThatShareReadingMayOpenOneFileTogether) {
  struct Open2 {
    DWORD first_access, first_share, second_access, second_share;
    bool second_opens;
  };
  const Open2 cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, 0, false},
      {GENERIC_READ, 0, GENERIC_READ, FILE_SHARE_READ, false},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, false},
  };
  TempDir dir;
  const std::string file = dir.Path("file");
  WriteFile(file, "content\n");
  for (const Open2& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first_access << "/" << c.first_share << " then "
                                    << c.second_access << "/" << c.second_share);
    const DWORD disposition = OPEN_EXISTING;
    HANDLE first = Open(file, c.first_access, disposition, c.first_share);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    SetLastError(0);
    HANDLE second = Open(file, c.second_access, disposition, c.second_share);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.second_opens);
    if (second != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(second));
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
    }
    EXPECT_TRUE(CloseHandle(first));
  }
  EXPECT_EQ(ReadFile(file), "content\n");
}

// Devices are never locked: any number of exclusive opens of /dev/null hold
// at once.
TEST(CreateFileA, DevicesAreNotLocked) {
  HANDLE null_out = Open("/dev/null", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE null_err = Open("/dev/null", GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE null_in = Open("/dev/null", GENERIC_READ, OPEN_EXISTING);
  for (HANDLE h : {null_out, null_err, null_in}) {
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
}

TEST(CreateFileA, ShareModeZeroIsExclusiveAndTheLoserTruncatesNothing) {
  TempDir dir;
  const std::string file = dir.Path("file");
  WriteFile(file, "content\n");

  HANDLE first = Open(file, GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  SetLastError(0);
  EXPECT_EQ(Open(file, GENERIC_WRITE, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBUSY));
  EXPECT_EQ(ReadFile(file), "content\n");
  EXPECT_TRUE(CloseHandle(first));

  HANDLE second = Open(file, GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadFile(file), "");
  EXPECT_TRUE(CloseHandle(second));
}

TEST(CreateFileA, RefusesMissingFilesAndDirectories) {
  TempDir dir;
  struct Refusal {
    std::string path;
    DWORD access, disposition, error;
  };
  const Refusal refusals[] = {
      {dir.Path("missing"), GENERIC_READ, OPEN_EXISTING, ENOENT},
      {dir.Path("no/such/dir"), GENERIC_WRITE, CREATE_ALWAYS, ENOENT},
      {dir.path(), GENERIC_READ, OPEN_EXISTING, EISDIR},
      {dir.path(), GENERIC_WRITE, CREATE_ALWAYS, EISDIR},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.path);
    SetLastError(0);
    EXPECT_EQ(Open(r.path, r.access, r.disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), r.error);
  }
}

// A new file made beside another, as the result file is, never opens what
// is there already, not even through a link an other user planted.
TEST(CreateFileA, CreateNewOpensNothingThatIsThere) {
  TempDir dir;
  WriteFile(dir.Path("file"), "content\n");
  ASSERT_EQ(symlink("file", dir.Path("link").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.Path("dangling").c_str()), 0);
  for (const char* name : {"file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    SetLastError(0);
    EXPECT_EQ(Open(dir.Path(name), GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  }
  EXPECT_EQ(ReadFile(dir.Path("file")), "content\n");
  EXPECT_NE(access(dir.Path("nowhere").c_str(), F_OK), 0);

  HANDLE fresh = Open(dir.Path("fresh"), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(fresh, "new\n", 4, &written, nullptr));
  EXPECT_EQ(written, 4u);
  EXPECT_TRUE(CloseHandle(fresh));
  EXPECT_TRUE(MoveFileExA(dir.Path("fresh").c_str(), dir.Path("file").c_str(),
                          MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadFile(dir.Path("file")), "new\n");
  EXPECT_TRUE(DeleteFileA(dir.Path("file").c_str()));
  EXPECT_FALSE(DeleteFileA(dir.Path("file").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// What a name is, the name itself, not what a link points to.
TEST(GetFileAttributesA, TellsFilesFromEverythingElse) {
  TempDir dir;
  WriteFile(dir.Path("file"), "");
  ASSERT_EQ(symlink("file", dir.Path("link").c_str()), 0);
  ASSERT_EQ(mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  const struct {
    std::string path;
    DWORD attributes;
  } cases[] = {
      {dir.Path("file"), FILE_ATTRIBUTE_NORMAL},
      {dir.path(), FILE_ATTRIBUTE_DIRECTORY},
      {dir.Path("link"), FILE_ATTRIBUTE_REPARSE_POINT},
      {dir.Path("fifo"), FILE_ATTRIBUTE_DEVICE},
      {"/dev/null", FILE_ATTRIBUTE_DEVICE},
  };
  for (const auto& c : cases) EXPECT_EQ(GetFileAttributesA(c.path.c_str()), c.attributes) << c.path;
  EXPECT_EQ(GetFileAttributesA(dir.Path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(FormatMessageA, GivesTheSystemTextWithANewline) {
  char* text = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, ENOENT, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::string(text), "No such file or directory\n");
  EXPECT_EQ(length, 26u);
  LocalFree(text);
}

bool HasExitTime(HANDLE process) {
  FILETIME creation, exit, kernel, user;
  EXPECT_TRUE(GetProcessTimes(process, &creation, &exit, &kernel, &user));
  return exit.dwLowDateTime != 0 || exit.dwHighDateTime != 0;
}

TEST(Process, WaitEndsAtTheTimeOutOrAtTheChildsEnd) {
  HANDLE sleeper = StartFixture("sleep 5000");
  ASSERT_NE(sleeper, nullptr);
  EXPECT_EQ(WaitForSingleObject(sleeper, 20), WAIT_TIMEOUT);
  EXPECT_FALSE(HasExitTime(sleeper));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(sleeper, &code));
  EXPECT_EQ(code, 259u);  // still active
  EXPECT_TRUE(TerminateProcess(sleeper, 1));
  CloseHandle(sleeper);

  HANDLE quick = StartFixture("exit 7");
  ASSERT_NE(quick, nullptr);
  EXPECT_EQ(WaitForSingleObject(quick, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(HasExitTime(quick));
  EXPECT_TRUE(GetExitCodeProcess(quick, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(quick);
}

TEST(Process, TerminateReturnsOnceTheChildHasEndedWithTheGivenCode) {
  HANDLE child = StartFixture("ignoresig sleep 5000");
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(WaitForSingleObject(child, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(child, 3));
  EXPECT_EQ(WaitForSingleObject(child, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(HasExitTime(child));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(child, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(child);
}

struct Ending {
  DWORD exit_code = 0;
  int signal = -1;
  BOOL core_dumped = FALSE;
};

Ending EndingOf(HANDLE process) {
  Ending ending;
  EXPECT_TRUE(GetProcessEnding(process, &ending.exit_code, &ending.signal, &ending.core_dumped))
      << "error " << GetLastError();
  return ending;
}

TEST(Process, EndingTellsAnExitFromADeathBySignal) {
  HANDLE exited = StartFixture("exit 3");
  ASSERT_NE(exited, nullptr);
  Ending ending;
  // Not before the end has been seen.
  EXPECT_FALSE(GetProcessEnding(exited, &ending.exit_code, &ending.signal, &ending.core_dumped));
  EXPECT_EQ(WaitForSingleObject(exited, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(HasExitTime(exited));
  ending = EndingOf(exited);
  EXPECT_EQ(ending.exit_code, 3u);
  EXPECT_EQ(ending.signal, 0);
  EXPECT_FALSE(ending.core_dumped);
  CloseHandle(exited);

  DWORD pid = 0;
  HANDLE killed = StartFixture("sleep 5000", &pid);
  ASSERT_NE(killed, nullptr);
  EXPECT_EQ(WaitForSingleObject(killed, 20), WAIT_TIMEOUT);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
  EXPECT_EQ(WaitForSingleObject(killed, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(HasExitTime(killed));
  ending = EndingOf(killed);
  EXPECT_EQ(ending.signal, SIGTERM);
  EXPECT_FALSE(ending.core_dumped);
  CloseHandle(killed);

  // Terminated, whatever exit code it was given.
  HANDLE terminated = StartFixture("ignoresig sleep 5000");
  ASSERT_NE(terminated, nullptr);
  EXPECT_EQ(WaitForSingleObject(terminated, 20), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(terminated, 2));
  ending = EndingOf(terminated);
  EXPECT_EQ(ending.signal, SIGKILL);
  EXPECT_FALSE(ending.core_dumped);
  CloseHandle(terminated);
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

TEST(Process, EndingTellsACoreDumped) {
  TempDir dir;
  if (!CoresAreWritten(dir.path())) GTEST_SKIP() << "this system writes no core for a crash";
  HANDLE crashed = StartFixture("dumpcore " + dir.path());
  ASSERT_NE(crashed, nullptr);
  EXPECT_EQ(WaitForSingleObject(crashed, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(HasExitTime(crashed));
  const Ending ending = EndingOf(crashed);
  EXPECT_EQ(ending.signal, SIGSEGV);
  EXPECT_TRUE(ending.core_dumped);
  CloseHandle(crashed);
}

// The child's own peak, not its current resident set, nor the peak of the
// memory it shared with this process before its program started, which the
// kernel's rusage of it would show.
TEST(Process, PeakResidentSetIsTheChildsOwn) {
  constexpr size_t kOwn = 64 << 20;
  std::vector<char> held(kOwn, 1);  // this process's resident set, well above the child's
  HANDLE child = StartFixture("touch 30000000 free sleep 20000");
  ASSERT_NE(child, nullptr);
  // Read until the child has been read at its peak and after the free.
  PROCESS_MEMORY_COUNTERS counters;
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
    EXPECT_EQ(WaitForSingleObject(child, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(GetProcessMemoryInfo(child, &counters, sizeof counters));
    if (counters.PeakWorkingSetSize >= 30000000u && counters.WorkingSetSize < 30000000u) break;
  }
  EXPECT_GE(counters.PeakWorkingSetSize, 30000000u);
  EXPECT_LT(counters.PeakWorkingSetSize, kOwn);
  EXPECT_LT(counters.WorkingSetSize, 30000000u) << "the blocks were freed";
  EXPECT_TRUE(TerminateProcess(child, 1));
  CloseHandle(child);
  EXPECT_EQ(held[kOwn - 1], 1);
}

// A candidate that is not executable is passed over, as execvp passes it.
TEST(Process, SearchSkipsAFileThatCannotBeRun) {
  TempDir dir;
  WriteFile(dir.Path(kFixture), "not a program\n");
  const char* old_path = getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  setenv("PATH", (dir.path() + ":" + kBinDir).c_str(), 1);
  std::string command_line = std::string(kFixture) + " exit 5";
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  const BOOL started = CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                      NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi);
  if (old_path != nullptr) setenv("PATH", saved.c_str(), 1);
  else unsetenv("PATH");
  ASSERT_TRUE(started) << "error " << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(HasExitTime(pi.hProcess));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
}

TEST(Process, CreationFailsWithTheErrnoOfTheFailedStep) {
  TempDir dir;
  WriteFile(dir.Path("plain"), "not a program\n");
  WriteFile(dir.Path("garbage"), "\x7f" "ELF garbage\n");
  chmod(dir.Path("garbage").c_str(), 0755);
  struct Failure {
    std::string command_line;
    DWORD error;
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
    std::string command_line = f.command_line;
    STARTUPINFOA si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    SetLastError(0);
    EXPECT_FALSE(CreateProcessA(nullptr, command_line.data(), nullptr, nullptr, TRUE,
                                NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(GetLastError(), f.error);
  }
}

}  // namespace
}  // namespace zorvik_test
