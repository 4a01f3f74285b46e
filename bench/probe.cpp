// probe: the benchmark's child. It runs one task and writes what the kernel
// says about it into the shared page named by its first argument:
//   probe PAGE fill LIMIT [STEP]  allocate and touch blocks of STEP bytes
//                              (1 MiB unless given) as fast as it can,
//                              noting when committed memory passes LIMIT
//                              bytes (waits for the benchmark's go first)
//   probe PAGE overrun MS      spin, noting when user CPU passes MS ms
//                              (waits for the go first)
//   probe PAGE hold MB touched|untouched   allocate MB x 10^6 bytes and end
//   probe PAGE sit MB          allocate and touch MB x 10^6 bytes, say it is
//                              ready and wait to be killed
//   probe PAGE spike MB        map MB x 10^6 bytes and unmap them at once, then
//                              spin for 200 ms of user CPU and end
//   probe PAGE churn           many malloc/free of large blocks, then heap
//                              growth to 1 GB in small blocks, and end
//   probe PAGE burn MS         spin for MS ms of user CPU and end
//   probe PAGE threads N MS    N threads make watched calls (an munmap that
//                              finds nothing to unmap) for MS ms of wall
//                              time, all at once, and count them
//   probe PAGE stacks N KB     N threads on stacks of the default size
//                              each write KB KiB of their stack; the probe
//                              says where the stacks are, that it is ready,
//                              and waits to be killed
//   probe PAGE spin N          N threads spin without a system call until
//                              the runner ends the probe (30 s at most)
//   probe PAGE mallocs N       N malloc/free of blocks from 1 KB to 4 MB, four
//                              held at a time, and end
//   probe PAGE price N         what a watched call costs the probe's own CPU,
//                              against a plain call, over N pairs of rounds
//   probe PAGE forktree D      a binary tree of processes D levels deep
//                              (2^D - 1 of them), each spinning without a
//                              system call until the runner ends it (60 s
//                              at most)
//   probe PAGE switches N      what a switch of its CPU to another task and
//                              back costs, in N rounds of each kind (run bare)
// fill and overrun sleep for the page's delay after the go, so that the
// benchmark picks the phase of the runner's sampling at which they cross.
#include <alloca.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "probe_page.h"

namespace {

ProbePage* page;

[[noreturn]] void Fail(const char* what) {
  perror(what);
  exit(100);
}

int64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int64_t Micros(const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int64_t ThreadCpuNs() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

int64_t UserMicros() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Micros(usage.ru_utime);
}

// Committed memory as the runner reads it: field 6 of /proc/PID/statm.
int64_t Committed() {
  static const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  char text[256];
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) Fail("read /proc/self/statm");
  text[n] = '\0';
  long long data = 0;
  if (sscanf(text, "%*s %*s %*s %*s %*s %lld", &data) != 1) Fail("parse /proc/self/statm");
  const int64_t bytes = data * sysconf(_SC_PAGESIZE);
  if (bytes > page->peak_committed) page->peak_committed = bytes;
  return bytes;
}

// Writes to the block in a way the optimiser cannot see through, so that a
// malloc and its free are not dropped as a pair.
void KeepAlive(char* block) {
  block[0] = 1;
  __asm__ volatile("" : : "r"(block) : "memory");
}

void WaitForGo() {
  const timespec nap = {0, 50000};
  while (!page->go) nanosleep(&nap, nullptr);
  const int64_t delay = page->delay_ns;
  const timespec phase = {static_cast<time_t>(delay / 1000000000),
                          static_cast<long>(delay % 1000000000)};
  if (delay > 0) nanosleep(&phase, nullptr);
}

// Spins for about `iterations` ns between two looks at the clock, so that
// the looks, which are system calls, cost little of the run.
void SpinFor(int iterations) {
  volatile uint64_t spin = 0;
  for (int i = 0; i < iterations; ++i) spin = spin + i;
}

void Spin(int64_t user_ms) {
  const int64_t end = UserMicros() + user_ms * 1000;
  while (UserMicros() < end) SpinFor(100000);
}

// The crossing is stamped just before the allocation that takes the figure
// past the limit: if the runner stops the probe inside that very call, the
// stamp is there all the same.
void Fill(int64_t limit, size_t step) {
  constexpr int64_t kCap = 4000000000LL;  // a runner that never stops it
  WaitForGo();
  int64_t committed = Committed();
  while (committed < kCap) {
    if (page->crossed_ns == 0 && committed + static_cast<int64_t>(step) > limit) {
      page->crossed_ns = NowNs();
    }
    char* block = static_cast<char*>(malloc(step));
    if (block == nullptr) Fail("malloc");
    memset(block, 1, step);
    committed = Committed();
    page->last = committed;
  }
  pause();
}

void Overrun(int64_t limit_ms) {
  WaitForGo();
  for (;;) {
    SpinFor(20000);
    const int64_t user = UserMicros();
    if (page->crossed_ns == 0 && user > limit_ms * 1000) page->crossed_ns = NowNs();
    page->last = user;
  }
}

void Hold(int64_t megabytes, bool touched) {
  const size_t bytes = static_cast<size_t>(megabytes) * 1000000;
  char* block = static_cast<char*>(malloc(bytes));
  if (block == nullptr) Fail("malloc");
  if (touched) memset(block, 1, bytes);
  Committed();
}

void Spike(int64_t megabytes) {
  const size_t bytes = static_cast<size_t>(megabytes) * 1000000;
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) Fail("mmap");
  Committed();
  munmap(block, bytes);
  Spin(200);
}

// Blocks of 64 MB are above glibc's largest mmap threshold, so each malloc
// and free is an mmap and an munmap. Blocks of 16 KB grow the heap by brk,
// 8192 times on the way to 1 GB, and touch one page in four: smaller ones
// would spend the run in page faults rather than in allocation.
void Churn() {
  constexpr size_t kLarge = 64 << 20;
  for (int i = 0; i < 5000; ++i) {
    char* block = static_cast<char*>(malloc(kLarge));
    if (block == nullptr) Fail("malloc");
    KeepAlive(block);
    free(block);
  }
  constexpr size_t kSmall = 16 << 10;
  for (size_t total = 0; total < (1u << 30); total += kSmall) {
    char* block = static_cast<char*>(malloc(kSmall));
    if (block == nullptr) Fail("malloc");
    KeepAlive(block);
  }
  Committed();
}

// Shared by the threads of the threaded task.
struct Callers {
  pthread_barrier_t start;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> calls{0};
  std::atomic<int64_t> last_return_ns{0};
  void* hole = nullptr;  // a page-sized range with nothing mapped
  long page_size = 0;
};

void* CallWatched(void* argument) {
  Callers* callers = static_cast<Callers*>(argument);
  pthread_barrier_wait(&callers->start);
  int64_t calls = 0;
  while (!callers->stop.load(std::memory_order_relaxed)) {
    munmap(callers->hole, callers->page_size);
    ++calls;
  }
  const int64_t now = NowNs();
  int64_t last = callers->last_return_ns;
  while (now > last && !callers->last_return_ns.compare_exchange_weak(last, now)) {
  }
  callers->calls += calls;
  return nullptr;
}

// Small stacks: a thousand threads with the default 8 MiB each would commit
// 8 GB, past any limit the benchmark gives.
void Threads(int count, int64_t wall_ms) {
  Callers callers;
  callers.page_size = sysconf(_SC_PAGESIZE);
  if (pthread_barrier_init(&callers.start, nullptr, count + 1) != 0) Fail("barrier");
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 64 * 1024);
  std::vector<pthread_t> threads(count);
  for (pthread_t& thread : threads) {
    if (pthread_create(&thread, &attributes, CallWatched, &callers) != 0) Fail("pthread_create");
  }
  // A hole between two reserved pages, made once every thread has its
  // stack, so that nothing else is mapped into it while they run.
  char* reserved = static_cast<char*>(mmap(nullptr, 3 * callers.page_size, PROT_NONE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (reserved == MAP_FAILED) Fail("mmap");
  callers.hole = reserved + callers.page_size;
  if (munmap(callers.hole, callers.page_size) != 0) Fail("munmap");

  pthread_barrier_wait(&callers.start);
  const int64_t start = NowNs();
  const timespec span = {static_cast<time_t>(wall_ms / 1000),
                         static_cast<long>(wall_ms % 1000) * 1000000};
  nanosleep(&span, nullptr);
  callers.stop = true;
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  page->calls = callers.calls.load();
  page->calls_span_ns = callers.last_return_ns - start;
}

// Each thread writes its part of its stack, notes where its stack is, and
// keeps what it wrote in use.
struct StackWriter {
  size_t bytes;
  std::atomic<int>* done;
  int index;
};

void* WriteStack(void* argument) {
  const StackWriter* writer = static_cast<StackWriter*>(argument);
  char* block = static_cast<char*>(alloca(writer->bytes));
  memset(block, 1, writer->bytes);
  KeepAlive(block);
  pthread_attr_t attributes;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0 ||
      pthread_attr_getstack(&attributes, &low, &size) != 0) {
    Fail("pthread_getattr_np");
  }
  page->stacks[writer->index][0] = reinterpret_cast<uintptr_t>(low);
  page->stacks[writer->index][1] = reinterpret_cast<uintptr_t>(low) + size;
  ++*writer->done;
  for (;;) pause();
}

void Stacks(int count, int64_t kib) {
  if (count < 1 || count > ProbePage::kMaxStacks) Fail("stacks: thread count");
  std::atomic<int> done{0};
  std::vector<StackWriter> writers(count);
  for (int i = 0; i < count; ++i) {
    writers[i] = {static_cast<size_t>(kib) * 1024, &done, i};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, WriteStack, &writers[i]) != 0) Fail("pthread_create");
  }
  const timespec nap = {0, 100000};
  while (done < count) nanosleep(&nap, nullptr);
  page->stack_count = count;
  page->ready = 1;
  for (;;) pause();
}

// Spins without ever entering the kernel: the kernel then accounts the
// thread's CPU time only at its ticks and context switches, as for most
// programs that compute, and not at every look the probe would take.
void* SpinForever(void*) {
  volatile uint64_t spin = 0;
  for (;;) spin = spin + 1;
  return nullptr;
}

// The main thread only waits, so that exactly `count` threads spin; should
// the runner never end the probe, it ends itself.
void SpinThreads(int count) {
  for (int i = 0; i < count; ++i) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, SpinForever, nullptr) != 0) Fail("pthread_create");
  }
  sleep(30);
  exit(101);
}

// The commonest shape of a program that allocates much: many blocks of
// every size, a few alive at a time. With four held, glibc grows and trims
// the heap by brk about 90,000 times in 10^6 rounds.
void Mallocs(int64_t count) {
  uint64_t x = 88172645463325252ULL;  // xorshift64: the same sizes every run
  char* held[4] = {};
  for (int64_t i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t size = size_t{1024} << (x % 13);  // 1 KB to 4 MB
    char*& slot = held[(x >> 40) % 4];
    free(slot);
    slot = static_cast<char*>(malloc(size));
    if (slot == nullptr) Fail("malloc");
    KeepAlive(slot);
  }
  Committed();
}

// A range of pages never touched before, faulted in one at a time: each
// fault changes the process's page tables.
class FreshPages {
 public:
  explicit FreshPages(size_t count) : page_size_(sysconf(_SC_PAGESIZE)) {
    memory_ = static_cast<char*>(mmap(nullptr, count * page_size_, PROT_READ | PROT_WRITE,
                                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
    if (memory_ == MAP_FAILED) Fail("mmap");
  }
  void FaultInNext() { memory_[next_++ * page_size_] = 1; }

 private:
  const size_t page_size_;
  char* memory_;
  size_t next_ = 0;
};

// A page-sized range with nothing mapped, between two reserved pages so
// that nothing is mapped into it later: an munmap of it is watched whatever
// its range, and does nothing.
void* Hole() {
  const long page_size = sysconf(_SC_PAGESIZE);
  char* reserved = static_cast<char*>(
      mmap(nullptr, 3 * page_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (reserved == MAP_FAILED) Fail("mmap");
  if (munmap(reserved + page_size, page_size) != 0) Fail("munmap");
  return reserved + page_size;
}

// What a watched call costs the probe's own CPU. Rounds alternate (ABBA)
// between a watched call and a plain one (getppid), each followed by reads
// all over 16 MB; the difference of their medians is the price, in the call
// and after it (whatever its caches or page tables need again). Taken once
// as is, and once with a page faulted in before each call.
void Price(int rounds) {
  const long page_size = sysconf(_SC_PAGESIZE);
  void* hole = Hole();
  constexpr size_t kBytes = 16 << 20;
  char* data = static_cast<char*>(malloc(kBytes));
  if (data == nullptr) Fail("malloc");
  memset(data, 1, kBytes);
  FreshPages fresh(2 * static_cast<size_t>(rounds));
  uint64_t x = 88172645463325252ULL;
  volatile char sink = 0;
  for (int fault = 0; fault < 2; ++fault) {
    std::vector<int64_t> whole[2], in_call[2];
    for (int r = 0; r < 2 * rounds; ++r) {
      const int watched = (r ^ (r >> 1)) & 1;
      if (fault) fresh.FaultInNext();
      const int64_t start = ThreadCpuNs();
      if (watched) {
        munmap(hole, page_size);
      } else {
        getppid();
      }
      const int64_t returned = ThreadCpuNs();
      for (int i = 0; i < 2000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        sink = sink + data[x % (kBytes / 64) * 64];
      }
      whole[watched].push_back(ThreadCpuNs() - start);
      in_call[watched].push_back(returned - start);
    }
    page->price_ns[fault] = Median(whole[1]) - Median(whole[0]);
    page->in_call_ns[fault] = Median(in_call[1]) - Median(in_call[0]);
  }
}

// A task that answers each byte on one pipe with one on another, and a 'c'
// with its own CPU time so far; a 'q' ends it.
struct Echo {
  int requests[2];
  int answers[2];
  void Serve() const {
    char c;
    while (read(requests[0], &c, 1) == 1 && c != 'q') {
      if (c == 'c') {
        const int64_t cpu = ThreadCpuNs();
        if (write(answers[1], &cpu, sizeof cpu) != sizeof cpu) Fail("write");
      } else if (write(answers[1], &c, 1) != 1) {
        Fail("write");
      }
    }
  }
  void PingPong() const {
    char c = 'p';
    if (write(requests[1], &c, 1) != 1 || read(answers[0], &c, 1) != 1) Fail("ping-pong");
  }
  int64_t Cpu() const {
    const char c = 'c';
    int64_t cpu;
    if (write(requests[1], &c, 1) != 1 || read(answers[0], &cpu, sizeof cpu) != sizeof cpu) {
      Fail("ask the echo");
    }
    return cpu;
  }
  void End() const {
    const char c = 'q';
    if (write(requests[1], &c, 1) != 1) Fail("write");
  }
};

void* ServeEcho(void* echo) {
  static_cast<Echo*>(echo)->Serve();
  return nullptr;
}

// What switching this CPU to another task and back costs, by whether that
// task shares the probe's address space (a thread) or not (a process), and
// by whether the probe changed its page tables (faulted in a page) since
// its address space was last loaded. Blocks of one kind alternate; the
// first switch of each block, which may follow another kind's faults, is
// left out.
void Switches(int rounds) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) Fail("sched_setaffinity");
  Echo thread_echo, process_echo;
  for (Echo* echo : {&thread_echo, &process_echo}) {
    if (pipe(echo->requests) != 0 || pipe(echo->answers) != 0) Fail("pipe");
  }
  pthread_t thread;
  if (pthread_create(&thread, nullptr, ServeEcho, &thread_echo) != 0) Fail("pthread_create");
  const pid_t child = fork();
  if (child < 0) Fail("fork");
  if (child == 0) {
    process_echo.Serve();
    _exit(0);
  }
  constexpr int kBlock = 26;
  const int blocks = 4 * ((rounds + kBlock - 2) / (kBlock - 1));
  FreshPages fresh(static_cast<size_t>(blocks) * kBlock);
  int64_t own[2][2] = {}, other[2] = {}, switches[2][2] = {};
  for (int block = 0; block < blocks; ++block) {
    const int process = (block >> 1) & 1, fault = block & 1;
    const Echo& echo = process ? process_echo : thread_echo;
    int64_t other_start = 0;
    for (int i = 0; i < kBlock; ++i) {
      if (i == 1 && process) other_start = echo.Cpu();
      if (fault) fresh.FaultInNext();
      const int64_t start = ThreadCpuNs();
      echo.PingPong();
      if (i > 0) own[process][fault] += ThreadCpuNs() - start;
    }
    if (process) other[fault] += echo.Cpu() - other_start;
    switches[process][fault] += kBlock - 1;
  }
  thread_echo.End();
  process_echo.End();
  pthread_join(thread, nullptr);
  waitpid(child, nullptr, 0);
  for (int fault = 0; fault < 2; ++fault) {
    page->thread_switch_ns[fault] = own[0][fault] / switches[0][fault];
    page->process_switch_ns[fault] = own[1][fault] / switches[1][fault];
    page->other_process_ns[fault] = other[fault] / switches[1][fault];
  }
}

// Each process starts two children a level down, then spins; the tree is
// whole before any of it spins, so that it is 2^D - 1 processes at once.
void ForkTree(int depth) {
  for (int level = 1; level < depth; ++level) {
    const pid_t left = fork();
    if (left < 0) break;
    if (left == 0) continue;  // the child goes a level down
    const pid_t right = fork();
    if (right < 0) break;
    if (right == 0) continue;
    break;
  }
  const int64_t end_ns = NowNs() + int64_t{60} * 1000000000;
  volatile uint64_t sum = 0;
  while (NowNs() < end_ns) {
    for (int i = 0; i < 1000000; ++i) sum = sum + static_cast<uint64_t>(i);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t started_ns = NowNs();
  if (argc < 3) {
    fprintf(stderr, "usage: probe PAGE TASK [ARGS]\n");
    return 100;
  }
  const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail(argv[1]);
  void* shared = mmap(nullptr, sizeof(ProbePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (shared == MAP_FAILED) Fail("mmap the shared page");
  page = static_cast<ProbePage*>(shared);
  page->started_ns = started_ns;
  page->pid = getpid();

  const std::string task = argv[2];
  const int64_t number = argc > 3 ? atoll(argv[3]) : 0;
  if (task == "fill") {
    Fill(number, argc > 4 ? static_cast<size_t>(atoll(argv[4])) : size_t{1} << 20);
  } else if (task == "overrun") {
    Overrun(number);
  } else if (task == "hold") {
    Hold(number, argc > 4 && std::string(argv[4]) == "touched");
  } else if (task == "sit") {
    Hold(number, true);
    page->ready = 1;
    for (;;) pause();
  } else if (task == "spike") {
    Spike(number);
  } else if (task == "churn") {
    Churn();
  } else if (task == "burn") {
    Spin(number);
  } else if (task == "spin") {
    SpinThreads(static_cast<int>(number));
  } else if (task == "threads") {
    Threads(static_cast<int>(number), argc > 4 ? atoll(argv[4]) : 300);
  } else if (task == "stacks") {
    Stacks(static_cast<int>(number), argc > 4 ? atoll(argv[4]) : 64);
  } else if (task == "mallocs") {
    Mallocs(number);
  } else if (task == "price") {
    Price(static_cast<int>(number));
  } else if (task == "forktree") {
    ForkTree(static_cast<int>(number));
  } else if (task == "switches") {
    Switches(static_cast<int>(number));
  } else {
    fprintf(stderr, "probe: unknown task %s\n", task.c_str());
    return 100;
  }

  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  page->user_us = Micros(usage.ru_utime);
  page->system_us = Micros(usage.ru_stime);
  return 0;
}
