// The kinds of system call the memory watch lets through, and the ways
// memory changes with no call at all, end to end: each is a fixture step
// (tests/fixtures/unusual_calls.h) that reads its own committed figure
// around the call, and the report must give the peak it read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "case_table.h"
#include "zorvik_run.h"

namespace zorvik_test {
namespace {

constexpr long kBytes = 64L << 20;  // mapped, barely touched

struct CallCase {
  const char* name;
  const char* kind;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class UnusualCall : public testing::TestWithParam<CallCase> {};

// The peak the child read of itself, in bytes, from its only line "peak
// P"; -1 when it wrote anything else (a step failed, or went on past an
// end that should have come).
long ChildPeak(const std::string& out) {
  const std::vector<std::string> lines = Lines(out);
  if (lines.size() != 1 || lines[0].compare(0, 5, "peak ") != 0) return -1;
  return std::stol(lines[0].substr(5));
}

// Nothing is sampled while the child runs (-poll -1; the child is done
// long before a first sample without -m): the watch's readings alone must
// catch the peak the child read, to the report's rounding and a page or
// two of the C library's own at exit.
TEST_P(UnusualCall, ReportsThePeakTheChildRead) {
  const CallCase& c = GetParam();
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  for (const std::vector<std::string>& limit :
       {std::vector<std::string>{}, std::vector<std::string>{"-m", "1000"}}) {
    SCOPED_TRACE(limit.empty() ? "without -m" : "with -m 1000");
    std::vector<std::string> args = limit;
    args.insert(args.end(), {"-poll", "-1", kFixture, "try", c.kind, std::to_string(kBytes)});
    const RunResult r = RunZorvik(args);
    if (r.out.compare(0, 12, "unavailable ") == 0) GTEST_SKIP() << r.out;
    const long peak = ChildPeak(r.out);
    ASSERT_GE(peak, kBytes) << r.out;
    EXPECT_EQ(r.exit_code, 0);
    const Report report = LastReport(r.err);
    EXPECT_EQ(report.verdict, "OK");
    EXPECT_GE(report.memory_mb * 1e6, peak - 500.0) << "the child read " << peak;
    EXPECT_LE(report.memory_mb * 1e6, peak + 2 * page + 500) << "the child read " << peak;
  }
}

INSTANTIATE_TEST_SUITE_P(
    MemoryWatch, UnusualCall,
    testing::Values(
        // Calls on the process's own mappings that change what backs them,
        // not what is mapped: advice (with KSM), locking, shared memory
        // detached, file pages rearranged, files behind a mapping cut.
        CallCase{"Madvise", "madvise"},
        CallCase{"Mlock", "mlock"},
        CallCase{"Shmdt", "shmdt"},
        CallCase{"RemapFilePages", "remapfilepages"},
        CallCase{"MemfdPrivateMapping", "memfdprivate"},
        CallCase{"MemfdSharedMapping", "memfdshared"},
        // Calls that raise the figure, read at the end.
        CallCase{"MremapDontUnmap", "dontunmap"},
        CallCase{"MapShadowStack", "shadowstack"},
        // The heap's bounds moved over a mapping, then brk() shrinking it.
        CallCase{"PrSetMmBrk", "setmmbrk"},
        CallCase{"PrSetMmMap", "setmmmap"},
        // Requests the kernel carries out for the process.
        CallCase{"IoUringMadvise", "uringmadvise"},
        CallCase{"IoUringFileOperations", "uringfiles"},
        CallCase{"IoUringRegisteredBuffer", "uringbuffer"},
        CallCase{"UserfaultfdCopyZeropageWriteprotect", "uffdfill"},
        CallCase{"UserfaultfdMove", "uffdmove"},
        CallCase{"UserfaultfdPoison", "uffdpoison"},
        // Other processes: writing in and written into, a sharer of the
        // memory that starts a program of its own, and sharers that unmap
        // it.
        CallCase{"ProcessVmWritev", "vmwritev"},
        CallCase{"VforkChildExec", "vforkexec"},
        CallCase{"Clone3VmWithStack", "clone3vm"},
        CallCase{"Clone3VforkClearSighand", "clone3vfork"},
        CallCase{"Clone3Parent", "clone3parent"},
        CallCase{"Clone3IntoCgroup", "clone3cgroup"},
        CallCase{"TracedSharerCallChangedAtEntry", "tracedsharer"},
        CallCase{"TracedSharerCallChangedAtSeccompStop", "tracedsharerseccomp"},
        // An execve() that fails once the old program is gone: the process
        // dies of SIGSEGV, after the watched call.
        CallCase{"ExecFailingHalfWay", "execfails"},
        // io_destroy() unmaps its ring's range, whatever is mapped there by
        // then: private memory, here.
        CallCase{"IoDestroyOverAReplacedRing", "aioring"}),
    CaseName());

// What the watch cannot see yet, kept to show it until it can (disabled as
// a whole: ctest's discovery does not see a DISABLED_ on one case).
INSTANTIATE_TEST_SUITE_P(
    DISABLED_MemoryWatchHoles, UnusualCall,
    testing::Values(
        // Stacks grow by faults with no call; a fault then ends the process.
        CallCase{"GrowsdownGrownThenFault", "growsdownfault"},
        // Growth not read (no limit it could cross), then an end with no
        // watched call: a fault,
        CallCase{"MappedThenFault", "fault"},
        // a SIGKILL the kernel sends for F_SETSIG and O_ASYNC,
        CallCase{"MappedThenSigioKill", "sigiokill"},
        // or one sent through ptrace(PTRACE_KILL) by another process.
        CallCase{"MappedThenPtraceKill", "ptracekill"}),
    CaseName());

// A call that takes the figure past the limit, then a fault at once: the
// child is stopped on its way back from the call, before the fault, and the
// figure read then. Several runs, as a race would be lost only at times.
TEST(MemoryWatchBreach, BreachThenFaultAtOnceIsStillAnME) {
  for (int run = 0; run < 10; ++run) {
    const RunResult r =
        RunZorvik({"-m", "100", kFixture, "try", "mapthenfault", std::to_string(kBytes)});
    EXPECT_EQ(LastReport(r.err).verdict, "ME") << "run " << run << ": " << r.out;
  }
}

}  // namespace
}  // namespace zorvik_test
