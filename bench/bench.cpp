// bench: what zorvik costs and how true its figures are, measured against
// the tools a user would pick instead, and printed as one table.
//
//   bench ZORVIK [--quick]
//
// ZORVIK is the path of the built runner; the workload `test` and the
// benchmark's child `probe` are found on PATH. Comparisons are made side by
// side in one run (A B A B ..., the order turning each round) and summed up
// as the median of the paired ratios: absolute times on a shared machine
// drift, ratios much less.
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe_page.h"
#include "processes.h"
#include "stats.h"
#include "table.h"

namespace {

using Args = std::vector<std::string>;

// Repetitions of each part; --quick is for trying the benchmark out, its
// figures are not the benchmark's.
struct Counts {
  int spawn_rounds = 1000;
  int hyperfine_runs = 500;
  int breach_runs = 20;
  int fidelity_runs = 5;
  int cost_pairs = 20;
  int long_child_ms = 10000;
  int busy_poll_ms = 2000;
};
const Counts kQuick = {200, 100, 5, 2, 3, 2000, 1000};

// Options that keep the runner watching both limits, as a judge runs it,
// without either limit being reached.
const Args kHighLimits = {"-m", "4000", "-t", "60000"};

std::string zorvik;       // path of the runner
std::string page_path;    // the probe's shared page
ProbePage* page;
double runner_cpu_true_s;  // the runner's own CPU for `zorvik true`, median

std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

Args Join(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Args Probe(const Args& task) { return Join({"probe", page_path}, task); }

void Progress(const std::string& text) { fprintf(stderr, "bench: %s\n", text.c_str()); }

[[noreturn]] void Fail(const std::string& text) {
  fprintf(stderr, "bench: %s\n", text.c_str());
  exit(1);
}

bool OnPath(const std::string& name) {
  std::stringstream path(getenv("PATH") ? getenv("PATH") : "");
  std::string folder;
  while (std::getline(path, folder, ':')) {
    if (access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

void CreatePage() {
  char name[] = "/dev/shm/zorvik-bench-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0 || ftruncate(fd, sizeof(ProbePage)) != 0) Fail("cannot create a page in /dev/shm");
  void* shared = mmap(nullptr, sizeof(ProbePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (shared == MAP_FAILED) Fail("cannot map the shared page");
  close(fd);
  page_path = name;
  page = static_cast<ProbePage*>(shared);
  atexit([] { unlink(page_path.c_str()); });
}

// The probe's own CPU figures: the kernel's, from wait4(), when the runner
// left the probe to us; else what the probe read from getrusage() last.
Usage ProbeUsage(const Finished& run) {
  if (run.has_orphan) return run.orphan;
  Usage usage;
  usage.user_s = page->user_us / 1e6;
  usage.system_s = page->system_us / 1e6;
  return usage;
}

// The runner's own CPU: without the probe's, had the runner reaped it.
double RunnerCpu(const Finished& run) {
  return run.has_orphan ? run.own.cpu_s() : run.own.cpu_s() - ProbeUsage(run).cpu_s();
}

std::string RatioFigure(const std::vector<double>& ratios) {
  return Format("%.3f (IQR %.3f–%.3f)", Median(ratios), Quantile(ratios, 0.25),
                Quantile(ratios, 0.75));
}

// hyperfine's medians in ms, in the order of the commands, from its CSV.
std::vector<double> HyperfineMedians(const std::vector<std::string>& commands, int runs) {
  const std::string csv = page_path + ".csv";
  Args argv = {"hyperfine", "-N", "--warmup", "20", "--runs", std::to_string(runs),
               "--export-csv", csv};
  const Finished run = Run(Join(argv, commands));
  std::ifstream in(csv);
  std::string line;
  std::vector<double> medians;
  std::getline(in, line);  // command,mean,stddev,median,...
  while (std::getline(in, line)) {
    std::stringstream fields(line);
    std::string field;
    for (int i = 0; i < 4; ++i) std::getline(fields, field, ',');
    medians.push_back(atof(field.c_str()) * 1000);
  }
  unlink(csv.c_str());
  if (run.status != 0 || medians.size() != commands.size()) medians.clear();
  return medians;
}

// 1. What one run costs: zorvik against /usr/bin/time, timeout and a bare
// spawn-and-wait, each running `true`.
void CostPerRun(const Counts& counts, Table* table) {
  const char* names[] = {"bare spawn", "zorvik", "/usr/bin/time", "timeout 10"};
  const Args commands[] = {{"true"}, {zorvik, "true"}, {"/usr/bin/time", "true"},
                           {"timeout", "10", "true"}};
  const int kCommands = 4, kWarmup = 20;
  Progress(Format("cost per run: %d rounds of 4 commands", counts.spawn_rounds));

  std::vector<double> wall[kCommands], runner_cpu;
  for (int round = -kWarmup; round < counts.spawn_rounds; ++round) {
    for (int k = 0; k < kCommands; ++k) {
      const int i = (round + kWarmup + k) % kCommands;
      const Finished run = Run(commands[i]);
      if (round < 0) continue;
      wall[i].push_back(run.wall_s * 1000);
      if (i == 1) runner_cpu.push_back(run.own.cpu_s());
    }
  }
  runner_cpu_true_s = Median(runner_cpu);

  auto ratios = [&](int other) {
    std::vector<double> result;
    for (size_t r = 0; r < wall[1].size(); ++r) result.push_back(wall[1][r] / wall[other][r]);
    return result;
  };
  table->Add("Cost per run: `zorvik true`, median wall",
             Format("%.3f ms (bare spawn %.3f, /usr/bin/time %.3f, timeout %.3f)",
                    Median(wall[1]), Median(wall[0]), Median(wall[2]), Median(wall[3])));
  table->Add("Cost per run: zorvik ÷ bare spawn-and-wait", RatioFigure(ratios(0)));
  table->Add("Cost per run: zorvik's own CPU for `zorvik true`, median",
             Format("%.3f ms", runner_cpu_true_s * 1000));
  for (int other : {2, 3}) {
    const std::vector<double> r = ratios(other);
    table->Add(Format("Cost per run: zorvik ÷ %s", names[other]), RatioFigure(r), "≤ 1",
               GoalIf(Median(r) <= 1));
  }

  if (!OnPath("hyperfine")) {
    table->Add("Cost per run, cross-check by hyperfine", "hyperfine not installed");
    return;
  }
  Progress("cost per run: cross-check by hyperfine");
  std::vector<std::string> lines;
  for (const Args& command : commands) {
    std::string line;
    for (const std::string& word : command) line += (line.empty() ? "" : " ") + word;
    lines.push_back(line);
  }
  const std::vector<double> medians = HyperfineMedians(lines, counts.hyperfine_runs);
  table->Add("Cost per run, cross-check by hyperfine (runs in blocks, not alternated)",
             medians.empty() ? std::string("hyperfine failed")
                             : Format("medians: zorvik %.3f ms, bare %.3f, /usr/bin/time %.3f, "
                                      "timeout %.3f",
                                      medians[1], medians[0], medians[2], medians[3]));
}

// One breach: the probe goes past its limit as fast as it can; the time from
// its crossing to its end is taken from its pidfd, which becomes readable the
// moment it has ended.
struct Breach {
  bool ok = false;
  double overshoot = 0;  // MB or ms past the limit at the end
  double delay_ms = 0;   // from crossing the limit to the end
  std::string verdict;
};

// `memory` picks the figure: committed bytes, or user CPU in us. Where the
// probe was at its end is known only from below: its last own figure, the
// runner's report, and for CPU the kernel's final figure, whichever is
// highest.
Breach RunBreach(const Args& argv, bool memory, int64_t limit, double unit) {
  Breach breach;
  page->Reset();
  const Started started = Start(argv, true);
  const int64_t give_up = NowNs() + 5000000000LL;
  while (page->pid == 0 && NowNs() < give_up) usleep(50);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, page->pid.load(), 0));
  page->go = 1;
  if (pidfd >= 0) {
    pollfd end = {pidfd, POLLIN, 0};
    const bool ended = poll(&end, 1, 30000) == 1;
    breach.ok = ended && page->crossed_ns != 0;
    breach.delay_ms = (NowNs() - page->crossed_ns) / 1e6;
    // A runner that never stops the probe would otherwise wait for it forever.
    if (!ended) kill(static_cast<pid_t>(page->pid), SIGKILL);
    close(pidfd);
  }
  const Finished run = Finish(started);
  Report report;
  double at_end = page->last;
  if (ParseReport(run.err, &report)) {
    breach.verdict = report.verdict;
    at_end = std::max(at_end, memory ? report.memory_mb * 1e6 : report.user_s * 1e6);
  }
  if (!memory && run.has_orphan) at_end = std::max(at_end, run.orphan.user_s * 1e6);
  breach.overshoot = (at_end - limit) / unit;
  return breach;
}

// How long the kernel takes to end a child holding `megabytes` of touched
// memory once it is sent SIGKILL: part of every memory breach's delay that
// no runner can take away.
double KillToEndMs(const char* megabytes) {
  page->Reset();
  const Started started = Start(Probe({"sit", megabytes}));
  const int64_t give_up = NowNs() + 30000000000LL;
  while (page->ready == 0 && NowNs() < give_up) usleep(100);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, started.pid, 0));
  if (pidfd < 0) Fail("pidfd_open");
  const int64_t kill_ns = NowNs();
  kill(started.pid, SIGKILL);
  pollfd end = {pidfd, POLLIN, 0};
  poll(&end, 1, 30000);
  const double delay_ms = (NowNs() - kill_ns) / 1e6;
  close(pidfd);
  Finish(started);
  return delay_ms;
}

// 2. How fast the runner reacts to a breach, at two polling intervals.
void ReactionToBreach(const Counts& counts, Table* table) {
  std::vector<double> kill_to_end;
  for (int i = 0; i < counts.breach_runs; ++i) kill_to_end.push_back(KillToEndMs("64"));
  table->Add("Breach, for reference: a child holding 64 MB, from SIGKILL to its end",
             Format("%.1f ms (max %.1f), the kernel's own", Median(kill_to_end),
                    Max(kill_to_end)));

  for (int poll_ms : {100, 10}) {
    const Args poll_option = {"-poll", std::to_string(poll_ms)};
    // -poll counts only together with -m; a limit of 100 GB leaves time
    // the only limit reached.
    const Args memory_argv = Join(Join({zorvik, "-m", "64"}, poll_option),
                                  Probe({"fill", "64000000"}));
    const Args time_argv = Join(Join({zorvik, "-m", "100000", "-t", "100"}, poll_option),
                                Probe({"overrun", "100"}));
    struct Kind {
      const char* name;
      const Args& argv;
      bool memory;
      int64_t limit;
      double unit;
      const char* unit_name;
      const char* verdict;
    };
    const Kind kinds[] = {{"memory, `-m 64`", memory_argv, true, 64000000, 1e6, "MB", "ME"},
                          {"CPU, `-t 100`", time_argv, false, 100000, 1e3, "ms", "TLE"}};
    for (const Kind& kind : kinds) {
      Progress(Format("reaction to a breach: %s at -poll %d, %d runs", kind.name, poll_ms,
                      counts.breach_runs));
      std::vector<double> overshoot, delay;
      int wrong_verdicts = 0;
      for (int i = 0; i < counts.breach_runs; ++i) {
        const Breach breach = RunBreach(kind.argv, kind.memory, kind.limit, kind.unit);
        if (breach.verdict != kind.verdict) ++wrong_verdicts;
        if (!breach.ok) continue;
        overshoot.push_back(breach.overshoot);
        delay.push_back(breach.delay_ms);
      }
      std::string figure = Format(
          "ended %.1f ms after crossing (max %.1f); %.1f %s past the limit (max %.1f)",
          Median(delay), Max(delay), Median(overshoot), kind.unit_name, Max(overshoot));
      if (wrong_verdicts > 0) {
        figure += Format("; %d of %d runs without the verdict %s", wrong_verdicts,
                         counts.breach_runs, kind.verdict);
      }
      const bool met = wrong_verdicts == 0 && !delay.empty() && Max(delay) <= poll_ms + 2;
      table->Add(Format("Breach: %s at `-poll %d`", kind.name, poll_ms), figure,
                 Format("≤ %d ms", poll_ms + 2), GoalIf(met));
    }
  }
}

// 3. How true the report is: memory against what the probe held by the
// kernel's count, CPU times against the kernel's figures for the probe.
void Fidelity(const Counts& counts, Table* table) {
  struct Case {
    std::string name;
    Args task;
  };
  std::vector<Case> cases;
  for (const char* megabytes : {"1", "34", "256", "1024"}) {
    for (const char* touched : {"untouched", "touched"}) {
      cases.push_back({Format("holds %s MB %s at its end", megabytes, touched),
                       {"hold", megabytes, touched}});
    }
  }
  for (const char* megabytes : {"256", "1024"}) {
    cases.push_back({Format("maps %s MB and unmaps them at once, then spins 0.2 s", megabytes),
                     {"spike", megabytes}});
  }

  Progress(Format("fidelity: %zu children, %d runs each", cases.size(), counts.fidelity_runs));
  for (const Case& c : cases) {
    std::vector<double> memory_error, user_error, system_error;
    double peak_mb = 0;
    std::string failure;
    for (int i = 0; i < counts.fidelity_runs; ++i) {
      page->Reset();
      const Finished run = Run(Join(Join({zorvik}, kHighLimits), Probe(c.task)), true);
      Report report;
      if (!ParseReport(run.err, &report) || page->user_us < 0) {
        failure = "no report or the probe failed: " + run.err;
        break;
      }
      const Usage kernel = ProbeUsage(run);
      peak_mb = page->peak_committed / 1e6;
      memory_error.push_back(report.memory_mb - peak_mb);
      user_error.push_back((report.user_s - kernel.user_s) * 1000);
      system_error.push_back((report.system_s - kernel.system_s) * 1000);
    }
    const std::string figure =
        !failure.empty()
            ? failure
            : Format("worst of %d: memory %+.3f MB (%+.1f%%), user %+.1f ms, system %+.1f ms",
                     counts.fidelity_runs, Worst(memory_error),
                     100 * Worst(memory_error) / peak_mb, Worst(user_error),
                     Worst(system_error));
    table->Add(Format("Fidelity: %s (kernel's peak %.3f MB)", c.name.c_str(), peak_mb), figure);
  }
}

// The runner's own word on the memory notifications it answered, if its
// verbose output gives any: the last line that speaks of them.
std::string NotificationCount() {
  const Finished run = Run(Join(Join({zorvik, "-v"}, kHighLimits), Probe({"churn"})), true);
  std::stringstream lines(run.err);
  std::string line, found;
  while (std::getline(lines, line)) {
    if (line.find("otification") != std::string::npos) found = line;
  }
  return found.empty() ? "none reported (its `-v` output names no notifications)" : found;
}

// 4. What running under zorvik costs the child itself.
void CostToChild(const Counts& counts, Table* table) {
  struct Program {
    const char* name;
    Args argv;
    double goal;
  };
  const Program programs[] = {
      {"workload `test`", {"test"}, 1.03},
      {"allocation-heavy probe", Probe({"churn"}), 1.30},
  };
  for (const Program& program : programs) {
    Progress(Format("cost to the child: %s, %d pairs", program.name, counts.cost_pairs));
    const Args under = Join(Join({zorvik}, kHighLimits), program.argv);
    std::vector<double> wall, cpu;
    bool runner_included = false;
    for (int i = -1; i < counts.cost_pairs; ++i) {  // pair -1 warms the caches up
      Finished bare, watched;
      if (i % 2 != 0) {
        bare = Run(program.argv);
        watched = Run(under);
      } else {
        watched = Run(under);
        bare = Run(program.argv);
      }
      // Had the runner reaped the child itself, only the sum is known.
      const double watched_cpu = watched.has_orphan ? watched.orphan.cpu_s() : watched.own.cpu_s();
      runner_included = runner_included || !watched.has_orphan;
      if (i < 0) continue;
      wall.push_back(watched.wall_s / bare.wall_s);
      cpu.push_back(watched_cpu / bare.own.cpu_s());
    }
    const std::string goal = Format("≤ %.2f", program.goal);
    table->Add(Format("Cost to the child: %s, wall under zorvik ÷ bare", program.name),
               RatioFigure(wall), goal, GoalIf(Median(wall) <= program.goal));
    table->Add(Format("Cost to the child: %s, CPU under zorvik ÷ bare%s", program.name,
                      runner_included ? " (runner's CPU included)" : ""),
               RatioFigure(cpu), goal, GoalIf(Median(cpu) <= program.goal));
  }
  table->Add("Memory notifications the runner answered for the allocation-heavy probe",
             NotificationCount());
}

// 5. The runner's own use of the machine.
void RunnerUse(const Counts& counts, Table* table) {
  Progress(Format("runner's own use: a %d ms child", counts.long_child_ms));
  page->Reset();
  const Started started = Start(
      Join(Join({zorvik}, kHighLimits), Probe({"burn", std::to_string(counts.long_child_ms)})));
  double peak_resident_mb = 0;
  for (double now; (now = PeakResidentMb(started.pid)) >= 0; usleep(50000)) {
    peak_resident_mb = std::max(peak_resident_mb, now);
  }
  const Finished run = Finish(started);
  const double runner_cpu = RunnerCpu(run);
  const double child_cpu = ProbeUsage(run).cpu_s();
  const double samples = run.wall_s / 0.1;
  table->Add("Runner CPU per sample at the default 100 ms",
             Format("%.1f µs (start and end, from `zorvik true`, taken out)",
                    (runner_cpu - runner_cpu_true_s) / samples * 1e6));
  const double share = runner_cpu / child_cpu;
  table->Add(Format("Runner CPU over a %.0f s child", child_cpu),
             Format("%.2f ms, %.4f%% of the child's", runner_cpu * 1000, share * 100),
             "< 0.1%", GoalIf(share < 0.001));
  table->Add("Runner peak resident memory (10^6 bytes)", Format("%.2f MB", peak_resident_mb),
             "< 2 MB", GoalIf(peak_resident_mb < 2));

  Progress("runner's own use: -m 1 -poll 0");
  const std::string seconds = Format("%g", counts.busy_poll_ms / 1000.0);
  const Finished busy = Run({zorvik, "-m", "1", "-poll", "0", "sleep", seconds}, true);
  Report report;
  const std::string verdict = ParseReport(busy.err, &report) ? report.verdict : "no report";
  table->Add("Runner CPU per second with `-m 1 -poll 0` (child: `sleep`)",
             Format("%.3f s/s (verdict %s)", busy.own.cpu_s() / busy.wall_s, verdict.c_str()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Fail("usage: bench ZORVIK [--quick]");
  zorvik = argv[1];
  const Counts counts = argc > 2 && std::string(argv[2]) == "--quick" ? kQuick : Counts();
  BecomeSubreaper();
  CreatePage();

  Table table;
  CostPerRun(counts, &table);
  ReactionToBreach(counts, &table);
  Fidelity(counts, &table);
  CostToChild(counts, &table);
  RunnerUse(counts, &table);
  table.Print(stdout);
  return 0;
}
