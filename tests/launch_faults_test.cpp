// Runs that end before the child runs: a program that cannot be started, a
// redirection file that cannot be opened. Each must give the step's message
// and the system's text, exit with the error's code, write no report line,
// and leave no process behind.
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process_tree.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

std::string Joined(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& word : words) line += (line.empty() ? "" : " ") + word;
  return line;
}

// `message` is the step's line; the system's text and a newline follow it.
void ExpectFailureWithoutChild(const std::vector<std::string>& args, const RunOptions& options,
                               const std::string& message, int error) {
  OrphanCatcher catcher;
  const RunResult r = RunZorvik(args, options);
  EXPECT_EQ(r.exit_code, error);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, message + strerror(error) + "\n");
  EXPECT_EQ(catcher.StillRunning(), std::vector<pid_t>());
}

void MakeFile(const std::string& path, const std::string& content, mode_t mode) {
  WriteFile(path, content);
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << strerror(errno);
}

// Programs named by a path, so no PATH search is involved.
TEST(LaunchFaults, ProgramThatCannotBeRunGivesTheSystemsReason) {
  struct Case {
    const char* program;
    const char* content;  // null: a directory; missing file: not made at all
    mode_t mode;
    int error;
  };
  const Case cases[] = {
      {"./missing", nullptr, 0, ENOENT},
      {"./not-executable", "#!/bin/sh\nexit 0\n", 0644, EACCES},
      {"./directory", nullptr, 0755, EACCES},
      // No shebang and no binary format: a shell would run it; the runner
      // must not, so the marker it would write must not appear.
      {"./no-format", "echo ran > marker\n", 0755, ENOEXEC},
      {"./empty", "", 0755, ENOEXEC},
      {"./no-interpreter", "#!/no/such/interpreter\n", 0755, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    TempDir dir;
    const std::string path = dir.Path(c.program);
    if (c.content != nullptr) {
      MakeFile(path, c.content, c.mode);
    } else if (c.mode != 0) {
      ASSERT_EQ(mkdir(path.c_str(), c.mode), 0);
    }
    const std::vector<std::string> command = {c.program, "a", "$(echo b)"};
    RunOptions options;
    options.directory = dir.path();
    ExpectFailureWithoutChild(command, options,
                              "Error during invoking: " + Joined(command) + "\n", c.error);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("marker")));
  }
}

// Each of the runner's arguments is short, but quotes join them into one
// word of the child's command line, longer than the system takes for a
// single argument (128 KiB).
TEST(LaunchFaults, ArgumentTooLongForTheSystem) {
  std::vector<std::string> command = {kFixture, "args", "\"" + std::string(99, 'x')};
  for (int i = 0; i < 2000; ++i) command.push_back(std::string(100, 'x'));
  command.back() += "\"";
  ExpectFailureWithoutChild(command, {}, "Error during invoking: " + Joined(command) + "\n",
                            E2BIG);
}

std::string OpenFailure(const char* stream, const std::string& name) {
  return std::string("Error during opening the ") + stream + " file: " + name + "\n";
}

TEST(RedirectionFaults, FileThatCannotBeOpenedStopsTheRunBeforeTheChild) {
  struct Case {
    std::vector<std::string> options;
    const char* stream;  // the one that fails
    const char* name;
    int error;
  };
  const Case cases[] = {
      {{"-in", "dir"}, "in", "dir", EISDIR},
      {{"-out", "missing/out.txt"}, "out", "missing/out.txt", ENOENT},
      {{"-err", "dir"}, "err", "dir", EISDIR},
      // The same file under another name is still the same file.
      {{"-out", "out.txt", "-err", "link"}, "err", "link", EBUSY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(mkdir(dir.Path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("out.txt", dir.Path("link").c_str()), 0);
    std::vector<std::string> args = c.options;
    for (const char* word : {kFixture, "out", "ran", "err", "ran"}) args.push_back(word);
    RunOptions options;
    options.directory = dir.path();
    ExpectFailureWithoutChild(args, options, OpenFailure(c.stream, c.name), c.error);
  }
}

// Two streams naming one file: the second is refused. Input and output:
// the input, which truncating would destroy, is left as it was. Output and
// error: the output is opened first, created or truncated as on Windows,
// and only then is the error refused, so the file is left empty.
TEST(RedirectionFaults, OneFileForTwoStreams) {
  struct Case {
    std::vector<std::string> options;
    const char* refused;
    const char* left;
  };
  const Case cases[] = {
      {{"-in", "data.txt", "-out", "data.txt"}, "out", "precious\n"},
      {{"-out", "data.txt", "-err", "data.txt"}, "err", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refused);
    TempDir dir;
    WriteFile(dir.Path("data.txt"), "precious\n");
    RunOptions options;
    options.directory = dir.path();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {kFixture, "cat"});
    ExpectFailureWithoutChild(args, options, OpenFailure(c.refused, "data.txt"), EBUSY);
    EXPECT_EQ(ReadFile(dir.Path("data.txt")), c.left);
  }
}

// Permissions do not stop root, so as root the runner is started as the
// unprivileged user "nobody" for these cases.
TEST(RedirectionFaults, FileThatPermissionsDeny) {
  RunOptions options;
  if (geteuid() == 0) {
    options.wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    const RunResult probe = RunZorvik({"--version"}, options);
    if (probe.exit_code != 0) {
      GTEST_SKIP() << "the built runner cannot be run as an unprivileged user here: "
                   << probe.err;
    }
  }
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  MakeFile(dir.Path("secret.txt"), "secret\n", 0);
  ASSERT_EQ(mkdir(dir.Path("locked").c_str(), 0555), 0);
  options.directory = dir.path();

  ExpectFailureWithoutChild({"-in", "secret.txt", kFixture, "cat"}, options,
                            OpenFailure("in", "secret.txt"), EACCES);
  ExpectFailureWithoutChild({"-out", "locked/out.txt", kFixture, "out", "ran"}, options,
                            OpenFailure("out", "locked/out.txt"), EACCES);
  EXPECT_FALSE(std::filesystem::exists(dir.Path("locked/out.txt")));
}

}  // namespace
}  // namespace zorvik_test
