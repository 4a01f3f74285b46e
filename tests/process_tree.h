// What a test can see of the processes and descriptors around it, to check
// that the runner leaves nothing behind.
#ifndef ZORVIK_TESTS_PROCESS_TREE_H
#define ZORVIK_TESTS_PROCESS_TREE_H

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace zorvik_test {

struct ProcessEntry {
  pid_t pid;
  char state;        // as in /proc/PID/stat: 'Z' for a zombie
  std::string name;  // the command name, /proc/PID/comm
};

// The children of `parent`, zombies included, as /proc lists them.
std::vector<ProcessEntry> ChildrenOf(pid_t parent);

// The runner's child once its program `name` runs; 0 if none shows up
// within 10 s.
pid_t RunningChildOf(pid_t runner, const std::string& name);

// The number of descriptors this process has open.
int OpenDescriptorCount();

// While it lives, this test process adopts every process orphaned below it
// (a child subreaper), so what a runner leaves behind when it exits shows up
// here instead of under init. On destruction, kills and reaps all it adopted.
class OrphanCatcher {
 public:
  OrphanCatcher();
  ~OrphanCatcher();
  OrphanCatcher(const OrphanCatcher&) = delete;
  OrphanCatcher& operator=(const OrphanCatcher&) = delete;

  // The adopted processes that still run (zombies are left out: an ended
  // process is not left running, whoever has yet to reap it).
  std::vector<pid_t> StillRunning() const;

  // Reaps the ended process named `name` that this process adopted, and
  // gives the kernel's final figures for it; false when there is none.
  bool ReapEnded(const std::string& name, rusage* usage);

 private:
  std::vector<pid_t> before_;  // children of this process before it adopted any
};

}  // namespace zorvik_test

#endif  // ZORVIK_TESTS_PROCESS_TREE_H
