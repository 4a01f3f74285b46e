// bench: what zorvik costs and how true its figures are, measured against
// the tools a user would pick instead, and printed as one table.
//
//   bench ZORVIK [--quick] [--only PART[,PART...]] [--against OTHER]
//
// PART names the parts to run: cost, breach, threads-past-limit, wall,
// fidelity, child, interpreters, tree, storm, price, threads, use, stacks
// (all of them unless given). --against puts another build of the runner where the
// costs to the child (child, interpreters) put a bare run, to weigh a
// change. ZORVIK is the path of the built runner; the workload `test` and
// the benchmark's child `probe` are found on PATH. Comparisons are made
// side by side in one run (A B A B ..., the order turning each round) and
// summed up as the median of the paired ratios: absolute times on a shared
// machine drift, ratios much less.
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "probe_page.h"
#include "processes.h"
#include "stats.h"
#include "table.h"
#include "watch/stack_pages.h"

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
  int threaded_runs = 5;
  int threaded_ms = 300;
  int stack_readings = 200;
  int interpreter_pairs = 20;
  int malloc_pairs = 6;  // about 25 s a bare run on a shared machine
  int price_runs = 5;
  int tree_rounds = 200;
  int compile_pairs = 10;
  int storm_runs = 5;
};
const Counts kQuick = {200, 100, 5, 2, 3, 2000, 1000, 2, 200, 20, 3, 1, 2, 20, 2, 2};

// Options that keep the runner watching both limits, as a judge runs it,
// without either limit being reached.
const Args kHighLimits = {"-m", "4000", "-t", "60000"};

std::string zorvik;       // path of the runner
std::string against;      // another runner the child's costs are taken against; "": bare
std::string page_path;    // the probe's shared page
ProbePage* page;
double runner_cpu_true_s;  // the runner's own CPU for `zorvik true`, median
double run_overhead_s;     // `zorvik true` less a bare `true`, median wall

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

// A goal on the median of paired ratios, called met or not met only when
// the sign test (stats.h) says the pairs are enough to tell; otherwise the
// row says about how many pairs would be, at the split seen.
void AddRatioGoal(Table* table, const std::string& measurement,
                  const std::vector<double>& ratios, double goal) {
  const SignTest test = SignTestAtMost(ratios, goal);
  std::string figure =
      RatioFigure(ratios) + Format("; %d of %d pairs ≤ %.2f", test.below, test.n, goal);
  Goal verdict = Goal::kUndecided;
  auto p = [](double value) {
    return value < 0.001 ? std::string(", sign test p < 0.001")
                         : Format(", sign test p = %.3f", value);
  };
  if (test.met()) {
    verdict = Goal::kMet;
    figure += p(test.p_met);
  } else if (test.not_met()) {
    verdict = Goal::kNotMet;
    figure += p(test.p_not_met);
  } else if (test.n == 0) {
    figure += ", no pairs";
  } else if (test.pairs_needed > 0) {
    figure += Format(", about %d pairs would decide", test.pairs_needed);
  } else {
    figure += ", an even split: no number of pairs decides";
  }
  table->Add(measurement, figure, Format("≤ %.2f", goal), verdict);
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

  std::vector<double> wall[kCommands], runner_cpu, bare_cpu;
  bool child_reaped_by_runner = false;
  for (int round = -kWarmup; round < counts.spawn_rounds; ++round) {
    for (int k = 0; k < kCommands; ++k) {
      const int i = (round + kWarmup + k) % kCommands;
      const Finished run = Run(commands[i]);
      if (round < 0) continue;
      wall[i].push_back(run.wall_s * 1000);
      if (i == 0) bare_cpu.push_back(run.own.cpu_s());
      if (i == 1) {
        runner_cpu.push_back(run.own.cpu_s());
        child_reaped_by_runner = child_reaped_by_runner || !run.has_orphan;
      }
    }
  }
  // A runner that reaps its child has the child's CPU in its own rusage:
  // `true`'s, as a bare spawn measures it, is taken out again.
  runner_cpu_true_s = Median(runner_cpu) - (child_reaped_by_runner ? Median(bare_cpu) : 0);
  run_overhead_s = (Median(wall[1]) - Median(wall[0])) / 1000;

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
    AddRatioGoal(table, Format("Cost per run: zorvik ÷ %s", names[other]), ratios(other), 1);
  }
  AddRatioGoal(table, "Cost per run: `zorvik true` ÷ `/usr/bin/time true`, the cheaper run",
               ratios(2), 0.8);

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

// The two figures other parts take from the cost per run, when that part is
// left out: what a run of `zorvik true` adds to a bare `true`, and the
// runner's own CPU for it.
void Baselines(const Counts& counts) {
  const int rounds = std::max(20, counts.spawn_rounds / 10);
  Progress(Format("baselines: %d rounds of `true` and `zorvik true`", rounds));
  std::vector<double> bare_wall, watched_wall, bare_cpu, runner_cpu;
  bool child_reaped_by_runner = false;
  for (int round = 0; round < rounds; ++round) {
    const Finished bare = Run({"true"});
    const Finished watched = Run({zorvik, "true"});
    bare_wall.push_back(bare.wall_s);
    watched_wall.push_back(watched.wall_s);
    bare_cpu.push_back(bare.own.cpu_s());
    runner_cpu.push_back(watched.own.cpu_s());
    child_reaped_by_runner = child_reaped_by_runner || !watched.has_orphan;
  }
  runner_cpu_true_s = Median(runner_cpu) - (child_reaped_by_runner ? Median(bare_cpu) : 0);
  run_overhead_s = Median(watched_wall) - Median(bare_wall);
}

// One breach: the probe goes past its limit as fast as it can; the time from
// its crossing to its end is taken from its pidfd, which becomes readable the
// moment it has ended. The probe sleeps `phase_ns` after the go before it
// sets off, so that the crossing falls where the benchmark wants it within
// the runner's sampling interval.
struct Breach {
  bool ok = false;
  // Ended before the probe's next look at its own figure had seen the
  // crossing: within one look of it (some microseconds), however long ago.
  bool ended_before_look = false;
  double overshoot = 0;  // MB or ms past the limit at the end
  double delay_ms = 0;   // from crossing the limit to the end
  double reported = NAN;  // the runner's figure, MB or ms, when it reported
  std::string verdict;
};

// `memory` picks the figure: committed bytes, or user CPU in us. Where the
// probe was at its end is known only from below: its last own figure, the
// runner's report, and for CPU the kernel's final figure, whichever is
// highest.
Breach RunBreach(const Args& argv, bool memory, int64_t limit, double unit, int64_t phase_ns) {
  Breach breach;
  page->Reset();
  page->delay_ns = phase_ns;
  const Started started = Start(argv, true);
  const int64_t give_up = NowNs() + 5000000000LL;
  while (page->pid == 0 && NowNs() < give_up) usleep(50);
  // Any process's pidfd becomes readable at its end, whoever reaps it.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, page->pid.load(), 0));
  page->go = 1;
  if (pidfd >= 0) {
    pollfd end = {pidfd, POLLIN, 0};
    const bool ended = poll(&end, 1, 30000) == 1;
    breach.ok = ended && page->crossed_ns != 0;
    breach.ended_before_look = ended && page->crossed_ns == 0;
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
    const double reported = memory ? report.memory_mb * 1e6 : report.user_s * 1e6;
    breach.reported = reported / unit;
    at_end = std::max(at_end, reported);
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

// One kind of breach, run `runs` times, each at a phase of the sampling drawn
// at random over one interval: a fixed phase would show one point of the
// interval, not its worst.
struct BreachKind {
  std::string name;
  Args argv;
  bool memory;
  int64_t limit;
  double unit;
  const char* unit_name;
  const char* verdict;
  int interval_ms;
};

struct BreachSeries {
  std::vector<double> overshoot, delay, reported;
  int wrong_verdicts = 0;
  int ended_before_look = 0;  // with the right verdict: see Breach
  int runs = 0;
};

std::mt19937_64 phase_source{std::random_device{}()};

BreachSeries RunBreaches(const BreachKind& kind, int runs) {
  Progress(Format("reaction to a breach: %s, %d runs", kind.name.c_str(), runs));
  std::uniform_int_distribution<int64_t> phase(0, kind.interval_ms * 1000000LL - 1);
  BreachSeries series;
  series.runs = runs;
  for (int i = 0; i < runs; ++i) {
    const Breach breach = RunBreach(kind.argv, kind.memory, kind.limit, kind.unit,
                                    phase(phase_source));
    if (breach.verdict != kind.verdict) ++series.wrong_verdicts;
    if (!std::isnan(breach.reported)) series.reported.push_back(breach.reported);
    if (breach.ended_before_look && breach.verdict == kind.verdict) ++series.ended_before_look;
    if (!breach.ok) continue;
    series.overshoot.push_back(breach.overshoot);
    series.delay.push_back(breach.delay_ms);
  }
  return series;
}

std::string BreachFigure(const BreachKind& kind, const BreachSeries& series) {
  std::string figure = Format(
      "ended %.1f ms after crossing (max %.1f); %.1f %s past the limit (max %.1f)",
      Median(series.delay), Max(series.delay), Median(series.overshoot), kind.unit_name,
      Max(series.overshoot));
  if (series.ended_before_look > 0) {
    figure += Format("; %d of %d runs ended before the probe's next look saw the crossing",
                     series.ended_before_look, series.runs);
  }
  if (series.wrong_verdicts > 0) {
    figure += Format("; %d of %d runs without the verdict %s", series.wrong_verdicts,
                     series.runs, kind.verdict);
  }
  return figure;
}

// A worst-case goal holds when every run is within it: n runs all within say,
// at 95 % confidence, that at most 3/n of all runs would fall beyond. A run
// ended before the probe's next look is within one look of its crossing.
bool AllWithin(const BreachSeries& series, double delay_ms) {
  const int timed = static_cast<int>(series.delay.size());
  return series.wrong_verdicts == 0 && timed + series.ended_before_look == series.runs &&
         (timed == 0 || Max(series.delay) <= delay_ms);
}

// 2. How fast the runner reacts to a breach, at three polling intervals.
void ReactionToBreach(const Counts& counts, Table* table) {
  std::vector<double> kill_to_end;
  for (int i = 0; i < counts.breach_runs; ++i) kill_to_end.push_back(KillToEndMs("64"));
  table->Add("Breach, for reference: a child holding 64 MB, from SIGKILL to its end",
             Format("%.1f ms (max %.1f), the kernel's own", Median(kill_to_end),
                    Max(kill_to_end)));

  std::vector<double> reported_user_past;
  for (int poll_ms : {100, 10, 1}) {
    const Args poll_option = {"-poll", std::to_string(poll_ms)};
    // -poll counts only together with -m; a limit of 100 GB leaves time
    // the only limit reached.
    const BreachKind kinds[] = {
        {Format("memory, `-m 64` at `-poll %d`", poll_ms),
         Join(Join({zorvik, "-m", "64"}, poll_option), Probe({"fill", "64000000"})), true,
         64000000, 1e6, "MB", "ME", poll_ms},
        {Format("CPU, `-t 100` at `-poll %d`", poll_ms),
         Join(Join({zorvik, "-m", "100000", "-t", "100"}, poll_option),
              Probe({"overrun", "100"})),
         false, 100000, 1e3, "ms", "TLE", poll_ms},
    };
    for (const BreachKind& kind : kinds) {
      const BreachSeries series = RunBreaches(kind, counts.breach_runs);
      table->Add("Breach: " + kind.name, BreachFigure(kind, series),
                 Format("≤ %d ms", poll_ms + 2), GoalIf(AllWithin(series, poll_ms + 2)));
      if (!kind.memory) {
        for (double user_ms : series.reported) reported_user_past.push_back(user_ms - 100);
        if (static_cast<int>(series.reported.size()) < series.runs) {
          reported_user_past.push_back(INFINITY);  // a run without a report
        }
      }
    }
  }
  table->Add("Breach: CPU, `-t 100`, reported user time past the limit, all runs at "
             "`-poll 100`, `10` and `1`",
             Format("%.1f ms (max %.1f) over %zu runs", Median(reported_user_past),
                    Max(reported_user_past), reported_user_past.size()),
             "≤ 5 ms", GoalIf(!reported_user_past.empty() && Max(reported_user_past) <= 5));

  // At the default interval, where a sampling runner is slowest to see it.
  const BreachKind steps = {"memory in 8 MB steps, `-m 64` at the default interval",
                            Join({zorvik, "-m", "64"}, Probe({"fill", "64000000", "8000000"})),
                            true, 64000000, 1e6, "MB", "ME", 100};
  const BreachSeries series = RunBreaches(steps, counts.breach_runs);
  const bool met = AllWithin(series, 5) && Max(series.overshoot) <= 8;
  table->Add("Breach: " + steps.name, BreachFigure(steps, series),
             "≤ 5 ms, ≤ 8 MB past", GoalIf(met));
}

// 2b. How fast the runner acts on its wall-clock limit. The probe sits,
// holding 1 MB, until it is killed; the limit is drawn over one polling
// interval above 300 ms, so that it falls at a random phase of the
// sampling. The limit counts from the runner's clock, started just before
// it creates the child: after this driver starts the runner, before the
// probe's own start. From those two, the time from the crossing to the
// probe's end is known between two bounds; on a loaded machine the runner's
// own start-up widens them. The runner's report tells how late it acted by
// the limit's own clock: its real time past the limit.
void ReactionToWallLimit(const Counts& counts, Table* table) {
  for (int poll_ms : {100, -1}) {
    const std::string name = Format("`-w` at `-poll %d`", poll_ms);
    Progress(Format("reaction to the wall-clock limit: %s, %d runs", name.c_str(),
                    counts.breach_runs));
    std::uniform_int_distribution<int> phase(0, 99);
    std::vector<double> after_probe_start, after_runner_start, reported_past;
    int failures = 0;
    for (int i = 0; i < counts.breach_runs; ++i) {
      const int limit_ms = 300 + phase(phase_source);
      page->Reset();
      // -poll counts only together with -m; 100 GB is never reached.
      const Started started =
          Start(Join({zorvik, "-m", "100000", "-poll", std::to_string(poll_ms), "-w",
                      std::to_string(limit_ms)},
                     Probe({"sit", "1"})),
                true);
      const int64_t give_up = NowNs() + 5000000000LL;
      while (page->pid == 0 && NowNs() < give_up) usleep(50);
      const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, page->pid.load(), 0));
      bool ended = false;
      if (pidfd >= 0) {
        pollfd end = {pidfd, POLLIN, 0};
        ended = poll(&end, 1, 30000) == 1;
        const int64_t end_ns = NowNs();
        if (ended) {
          after_probe_start.push_back((end_ns - page->started_ns) / 1e6 - limit_ms);
          after_runner_start.push_back((end_ns - started.start_ns) / 1e6 - limit_ms);
        } else {
          kill(static_cast<pid_t>(page->pid), SIGKILL);  // a runner that never stops it
        }
        close(pidfd);
      }
      const Finished run = Finish(started);
      Report report;
      if (!ended || !ParseReport(run.err, &report) || report.verdict != "TLE") {
        ++failures;
        continue;
      }
      reported_past.push_back(report.real_s * 1000 - limit_ms);
    }
    std::string failed;
    if (failures > 0) {
      failed = Format("; %d of %d runs not ended with the verdict TLE", failures,
                      counts.breach_runs);
    }
    table->Add("Wall-clock limit: " + name + ", from the crossing to the end",
               Format("between %.1f ms (max %.1f) and %.1f ms (max %.1f) after the limit%s",
                      Median(after_probe_start), Max(after_probe_start),
                      Median(after_runner_start), Max(after_runner_start), failed.c_str()));
    table->Add("Wall-clock limit: " + name + ", reported real time past the limit",
               Format("%.1f ms (max %.1f) over %zu runs", Median(reported_past),
                      Max(reported_past), reported_past.size()),
               "≤ 5 ms", GoalIf(failures == 0 && Max(reported_past) <= 5));
  }
}

// 2c. How far past -t a child that keeps several CPUs busy gets: it spends
// CPU time that much faster, and the runner's looks near the limit must
// keep up with it. The probe spins without system calls, so the kernel
// accounts its time only at ticks and switches, as for a program that
// computes. Goal: 5 ms for each CPU it can keep busy.
void ThreadsPastLimit(const Counts& counts, Table* table) {
  struct Case {
    int threads;
    int limit_ms;
  };
  const int cpus = get_nprocs();
  for (const Case c : {Case{1, 100}, Case{8, 1}, Case{8, 100}, Case{32, 100}}) {
    Progress(Format("threads past the limit: %d spinning under `-t %d`, %d runs", c.threads,
                    c.limit_ms, counts.breach_runs));
    std::vector<double> past_ms;
    int wrong_verdicts = 0;
    for (int i = 0; i < counts.breach_runs; ++i) {
      page->Reset();
      const Finished run = Run(Join({zorvik, "-t", std::to_string(c.limit_ms)},
                                    Probe({"spin", std::to_string(c.threads)})),
                               true);
      Report report;
      if (!ParseReport(run.err, &report) || report.verdict != "TLE") {
        ++wrong_verdicts;
        continue;
      }
      past_ms.push_back(report.user_s * 1000 - c.limit_ms);
    }
    const int busy = std::min(c.threads, cpus);
    const double goal_ms = 5.0 * busy;
    const double worst_ms = Max(past_ms);  // NAN without a run
    std::string figure = Format("%.1f ms (90th percentile %.1f, max %.1f) over %zu runs",
                                Median(past_ms), Quantile(past_ms, 0.9), worst_ms,
                                past_ms.size());
    if (wrong_verdicts > 0) {
      figure += Format("; %d of %d runs without the verdict TLE", wrong_verdicts,
                       counts.breach_runs);
    }
    table->Add(Format("Breach: CPU, %d thread%s spinning under `-t %d`, reported user time "
                      "past the limit",
                      c.threads, c.threads == 1 ? "" : "s", c.limit_ms),
               figure, Format("≤ %.0f ms (%d CPU%s busy)", goal_ms, busy, busy == 1 ? "" : "s"),
               GoalIf(wrong_verdicts == 0 && worst_ms <= goal_ms));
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

// The watched calls the runner answers for a program, counted on a separate
// run under strace: every notification the runner (any of its threads, and
// the answerer it may leave behind) takes in is one successful
// SECCOMP_IOCTL_NOTIF_RECV, whose decoded data names the call. Counted
// there, the figure follows whatever the filter stops, with no word from the
// runner. Empty when strace is missing or failed.
std::map<std::string, int> CountWatchedCalls(const Args& under) {
  std::map<std::string, int> calls;
  if (!OnPath("strace")) return calls;
  const std::string log = page_path + ".strace";
  page->Reset();
  const Finished run = Run(Join({"strace", "-f", "-qq", "-e", "trace=ioctl", "-e",
                                 "status=successful", "-o", log},
                                under));
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("SECCOMP_IOCTL_NOTIF_RECV") == std::string::npos) continue;
    const size_t at = line.find("nr=__NR_");
    std::string name = "unnamed";
    if (at != std::string::npos) {
      const size_t from = at + 8;
      name = line.substr(from, line.find_first_of(",}", from) - from);
    }
    ++calls[name];
  }
  unlink(log.c_str());
  if (run.status != 0) calls.clear();
  return calls;
}

int Total(const std::map<std::string, int>& calls) {
  int total = 0;
  for (const auto& call : calls) total += call.second;
  return total;
}

std::string CallsFigure(const std::map<std::string, int>& calls) {
  if (calls.empty()) return "not counted (strace missing or failed)";
  std::string kinds;
  for (const auto& call : calls) {
    kinds += Format("%s%s %d", kinds.empty() ? "" : ", ", call.first.c_str(), call.second);
  }
  return Format("%d (%s), counted by strace on the runner in a separate run", Total(calls),
                kinds.c_str());
}

// 4. What running under zorvik costs the child itself. Its CPU counts the
// runner's as well: the runner's CPU answering the child's calls is spent
// on the child's behalf. The runner's own figure comes from wait4() on it,
// without the child when the child was left to this driver; had the runner
// reaped the child itself, wait4() gives the two together, which is the sum
// wanted all the same.
struct Program {
  std::string name;
  Args argv;
  double wall_goal;  // on the ratio to bare; 0: none
  double cpu_goal;
  int pairs;
};

void AddRatioRow(Table* table, const std::string& measurement, const std::vector<double>& ratios,
                 double goal) {
  if (goal > 0) {
    AddRatioGoal(table, measurement, ratios, goal);
  } else {
    table->Add(measurement, RatioFigure(ratios) + Format(" over %zu pair%s", ratios.size(),
                                                         ratios.size() == 1 ? "" : "s"));
  }
}

// CPU of a run with whatever the runner reaped itself or left to us.
double CpuWithChildren(const Finished& run) {
  return run.own.cpu_s() + (run.has_orphan ? run.orphan.cpu_s() : 0);
}

void MeasureCostToChild(const Program& program, Table* table) {
  Progress(Format("cost to the child: %s, %d pairs", program.name.c_str(), program.pairs));
  const Args under = Join(Join({zorvik}, kHighLimits), program.argv);
  const Args base =
      against.empty() ? program.argv : Join(Join({against}, kHighLimits), program.argv);
  std::vector<double> wall, cpu, extra_wall_s;
  for (int i = -1; i < program.pairs; ++i) {  // pair -1 warms the caches up
    Finished bare, watched;
    if (i % 2 != 0) {
      bare = Run(base);
      watched = Run(under);
    } else {
      watched = Run(under);
      bare = Run(base);
    }
    if (i < 0) continue;
    wall.push_back(watched.wall_s / bare.wall_s);
    cpu.push_back(CpuWithChildren(watched) / CpuWithChildren(bare));
    extra_wall_s.push_back(watched.wall_s - bare.wall_s);
  }
  const char* name = program.name.c_str();
  const char* other = against.empty() ? "bare" : "the other runner";
  AddRatioRow(table, Format("Cost to the child: %s, wall under zorvik ÷ %s", name, other), wall,
              program.wall_goal);
  AddRatioRow(table,
              Format("Cost to the child: %s, CPU under zorvik ÷ %s (runner's CPU included)",
                     name, other),
              cpu, program.cpu_goal);

  Progress(Format("cost to the child: %s, counting its watched calls", name));
  const std::map<std::string, int> calls = CountWatchedCalls(under);
  table->Add(Format("Watched calls the runner answered for the %s", name), CallsFigure(calls));
  // What a run of `zorvik true` adds to a bare `true` is the runner's own
  // start and end, not the calls: it is taken out.
  if (Total(calls) > 0 && against.empty()) {
    const double per_call_s = (Median(extra_wall_s) - run_overhead_s) / Total(calls);
    table->Add(Format("Cost to the child: %s, extra wall per watched call", name),
               Format("%.1f µs (the median extra wall of a run, %.2f ms, less the %.2f ms a "
                      "run of `zorvik true` adds, over %d calls)",
                      per_call_s * 1e6, Median(extra_wall_s) * 1e3, run_overhead_s * 1e3,
                      Total(calls)));
  }
}

void CostToChild(const Counts& counts, Table* table) {
  const Program programs[] = {
      {"workload `test`", {"test"}, 1.03, 1.03, counts.cost_pairs},
      {"allocation-heavy probe", Probe({"churn"}), 1.30, 1.30, counts.cost_pairs},
      {"program of 10^6 malloc/free (1 KB–4 MB, four held)", Probe({"mallocs", "1000000"}),
       1.30, 0, counts.malloc_pairs},
  };
  for (const Program& program : programs) MeasureCostToChild(program, table);
}

// 4a. Interpreters, which grow their heap by brk in many small steps: each
// step is a watched call, and each comes after the interpreter has touched
// the memory the step before gave it. Their inputs are made here, the same
// every run.
std::string scratch;  // a folder for the interpreters' scripts and inputs

void WriteFile(const std::string& name, const std::string& text) {
  std::ofstream out(scratch + "/" + name);
  out << text;
  if (!out) Fail("cannot write " + scratch + "/" + name);
}

// Made once, removed with everything in it at the end.
void MakeScratch() {
  if (!scratch.empty()) return;
  char folder[] = "/tmp/zorvik-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) Fail("cannot make a folder in /tmp");
  scratch = folder;
  atexit([] {
    for (const char* name : {"dict.tcl", "words.awk", "hash.pl", "sum.jq", "words.txt",
                             "data.json", "compiled.cpp", "compiled"}) {
      unlink((scratch + "/" + name).c_str());
    }
    rmdir(scratch.c_str());
  });
}

void MakeInterpreterInputs() {
  MakeScratch();
  WriteFile("dict.tcl",
            "set d [dict create]\n"
            "for {set i 0} {$i < 500000} {incr i} { dict set d key$i $i }\n"
            "puts [dict size $d]\n");
  WriteFile("words.awk",
            "{ for (i = 1; i <= NF; i++) count[$i]++ }\n"
            "END { n = 0; for (w in count) n++; print n }\n");
  WriteFile("hash.pl",
            "my %h;\n"
            "$h{\"k$_\"} = $_ for 1 .. 1000000;\n"
            "print scalar(keys %h), \"\\n\";\n");
  WriteFile("sum.jq", "map(.v) | add\n");
  std::mt19937_64 random(18);
  // 13 MB of text: 200,000 lines of 10 words out of 50,000.
  std::vector<std::string> vocabulary;
  for (int i = 0; i < 50000; ++i) vocabulary.push_back(Format("w%x", int(random() % 200000)));
  std::string text;
  for (int line = 0; line < 200000; ++line) {
    for (int word = 0; word < 10; ++word) {
      text += vocabulary[random() % vocabulary.size()];
      text += word < 9 ? ' ' : '\n';
    }
  }
  WriteFile("words.txt", text);
  // 12 MB of JSON: an array of 135,000 small objects.
  std::string json = "[";
  for (int i = 0; i < 135000; ++i) {
    json += Format("%s{\"id\": %d, \"name\": \"n%d\", \"tags\": [%d, %d, %d, %d, %d], "
                   "\"v\": %.17g}",
                   i ? ", " : "", i, int(random() % 1000000), int(random() % 100),
                   int(random() % 100), int(random() % 100), int(random() % 100),
                   int(random() % 100), (random() >> 11) * 0x1.0p-53);
  }
  WriteFile("data.json", json + "]");
}

void Interpreters(const Counts& counts, Table* table) {
  MakeInterpreterInputs();
  const Program programs[] = {
      {"interpreter tclsh (a dict of 500,000 entries)", {"tclsh", scratch + "/dict.tcl"}, 0,
       1.03, counts.interpreter_pairs},
      {"interpreter gawk (a word count over 13 MB)",
       {"gawk", "-f", scratch + "/words.awk", scratch + "/words.txt"}, 0, 1.03,
       counts.interpreter_pairs},
      {"interpreter perl (a hash of 10^6 entries)", {"perl", scratch + "/hash.pl"}, 0, 1.03,
       counts.interpreter_pairs},
      {"interpreter jq (a sum over 12 MB of JSON)",
       {"jq", "-f", scratch + "/sum.jq", scratch + "/data.json"}, 0, 1.03,
       counts.interpreter_pairs},
  };
  for (const Program& program : programs) {
    if (!OnPath(program.argv[0])) {
      table->Add("Cost to the child: " + program.name, program.argv[0] + " not installed");
      continue;
    }
    MeasureCostToChild(program, table);
  }
}

// 4b. Whole trees (-tree): what a run costs, and a tree of many short
// processes, against the runner alone and bare; and the user time reported
// for a compiler whose driver starts the compiler proper, against
// /usr/bin/time's, which counts the children the driver waited for.
void WholeTree(const Counts& counts, Table* table) {
  // Like `make -j4` over 50 targets of one short command each.
  const std::string make_like =
      "i=0; while [ $i -lt 50 ]; do /bin/true & i=$((i+1)); "
      "[ $((i % 4)) -eq 0 ] && wait; done; wait";
  const char* names[] = {"bare", "zorvik", "zorvik -tree"};
  const Args kinds[] = {{}, {zorvik, "--"}, {zorvik, "-tree", "--"}};
  for (const Args& program : {Args{"true"}, Args{"sh", "-c", make_like}}) {
    const bool is_true = program.size() == 1;
    const int rounds = is_true ? counts.tree_rounds : counts.tree_rounds / 4;
    Progress(Format("whole tree: %s, %d rounds of 3", is_true ? "`true`" : "50 processes",
                    rounds));
    std::vector<double> wall[3];
    for (int round = -5; round < rounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        const int i = (round + 5 + k) % 3;
        const Finished run = Run(Join(kinds[i], program));
        if (round >= 0) wall[i].push_back(run.wall_s * 1000);
      }
    }
    std::vector<double> over_runner, over_bare;
    for (size_t r = 0; r < wall[0].size(); ++r) {
      over_runner.push_back(wall[2][r] / wall[1][r]);
      over_bare.push_back(wall[2][r] / wall[0][r]);
    }
    const std::string what = is_true ? "`true`" : "a make-like tree of 50 short processes";
    table->Add(Format("Whole tree: %s, median wall", what.c_str()),
               Format("%s %.3f ms, %s %.3f ms, %s %.3f ms", names[2], Median(wall[2]), names[1],
                      Median(wall[1]), names[0], Median(wall[0])));
    table->Add(Format("Whole tree: %s, wall with -tree ÷ without", what.c_str()),
               RatioFigure(over_runner));
    table->Add(Format("Whole tree: %s, wall with -tree ÷ bare", what.c_str()),
               RatioFigure(over_bare));
  }

  if (!OnPath("g++")) {
    table->Add("Whole tree: g++ -O2, user time", "g++ not installed");
    return;
  }
  MakeScratch();
  WriteFile("compiled.cpp",
            "#include <map>\n#include <string>\n#include <vector>\n#include <iostream>\n"
            "int main() { std::map<std::string, std::vector<int>> m;\n"
            "  for (int i = 0; i < 100; ++i) m[std::to_string(i)].push_back(i);\n"
            "  std::cout << m.size() << '\\n'; }\n");
  const Args compile = {"g++", "-O2", "-o", scratch + "/compiled", scratch + "/compiled.cpp"};
  Progress(Format("whole tree: g++ -O2, %d runs of each", counts.compile_pairs));
  // The same run measured twice, by the runner and by /usr/bin/time
  // around it (whose figure holds the runner's own few milliseconds too);
  // and the compiler alone under /usr/bin/time, and under the runner
  // without -tree, which sees the driver only.
  auto time_user = [](const Finished& run) {
    const size_t line = run.err.rfind('\n', run.err.size() >= 2 ? run.err.size() - 2 : 0);
    return atof(run.err.c_str() + (line == std::string::npos ? 0 : line + 1));
  };
  std::vector<double> reported, around, unwatched, alone;
  for (int i = -1; i < counts.compile_pairs; ++i) {
    const Finished tree = Run(Join({"/usr/bin/time", "-f", "%U", zorvik, "-tree", "--"}, compile),
                              true);
    const Finished timed = Run(Join({"/usr/bin/time", "-f", "%U"}, compile), true);
    const Finished single = Run(Join({zorvik, "--"}, compile), true);
    Report report, report_alone;
    const std::string tree_report = tree.err.substr(0, tree.err.rfind('\n', tree.err.size() - 2));
    if (i < 0 || !ParseReport(tree_report, &report) || !ParseReport(single.err, &report_alone)) {
      continue;
    }
    reported.push_back(report.user_s);
    around.push_back(time_user(tree));
    unwatched.push_back(time_user(timed));
    alone.push_back(report_alone.user_s);
  }
  std::vector<double> differences;
  for (size_t r = 0; r < reported.size(); ++r) {
    differences.push_back((around[r] - reported[r]) * 1000);
  }
  table->Add("Whole tree: g++ -O2 of a small file, user time, median",
             Format("zorvik -tree %.3f s (/usr/bin/time around the same runs %.3f s); "
                    "unwatched under /usr/bin/time %.3f s; zorvik without -tree %.3f s "
                    "(the driver alone)",
                    Median(reported), Median(around), Median(unwatched), Median(alone)));
  table->Add("Whole tree: g++ -O2, /usr/bin/time around a run less zorvik -tree's user time "
             "for it (the runner's own included), median",
             Format("%.0f ms (IQR %.0f–%.0f) over %zu runs", Median(differences),
                    Quantile(differences, 0.25), Quantile(differences, 0.75),
                    differences.size()));
}

// 4a. A storm: 2,047 processes that spin without a system call, under
// -tree -w 1000. The runner must act on its wall limit whatever its tree
// does to the machine, and leave nothing: alone, and as the child of
// another runner's -tree, whose answering thread every fork of the storm
// waits for. The wall is from the start of the (outer) runner to its end;
// past 20 s the runner is asked to stop (SIGTERM), which ends its tree.
void Storm(const Counts& counts, Table* table) {
  const Args inner = Join({zorvik, "-tree", "-w", "1000", "--"}, Probe({"forktree", "11"}));
  for (bool nested : {false, true}) {
    const Args args = Join({"timeout", "20"}, nested ? Join({zorvik, "-tree", "--"}, inner) : inner);
    Progress(Format("storm of 2,047 processes%s, %d runs", nested ? " inside another runner" : "",
                    counts.storm_runs));
    std::vector<double> walls;
    int left_behind = 0;
    for (int i = 0; i < counts.storm_runs; ++i) {
      const Finished run = Run(args, true);
      walls.push_back(run.wall_s);
      if (run.has_orphan) ++left_behind;
    }
    const double worst = *std::max_element(walls.begin(), walls.end());
    table->Add(Format("Storm: 2,047 spinning processes under -tree -w 1000%s, wall until the "
                      "runner ended",
                      nested ? ", inside another zorvik -tree" : ""),
               Format("%.3f s median (max %.3f) over %d runs; %d of them left a process behind",
                      Median(walls), worst, counts.storm_runs, left_behind),
               "≤ 3 s, none left", GoalIf(worst <= 3 && left_behind == 0));
  }
}

// 4b. One watched call while many threads make them at once. Each thread
// calls munmap on a hole, which the filter stops whatever its range, in a
// loop for a fixed wall time; the probe counts the calls. The span over the
// count is the time the runner takes per call, a round trip with one
// thread; with many, the runner answers them one after another, so that is
// where a cost that grows with the number waiting would show.
void ThreadedCalls(const Counts& counts, Table* table) {
  double per_call_one_thread_us = NAN;
  for (int threads : {1, 64, 1024}) {
    Progress(Format("threaded watched calls: %d threads, %d pairs", threads,
                    counts.threaded_runs));
    const Args task = Probe({"threads", std::to_string(threads),
                             std::to_string(counts.threaded_ms)});
    const Args under = Join(Join({zorvik}, kHighLimits), task);
    std::vector<double> watched_us, bare_us, runner_us, calls;
    std::string failure;
    for (int i = 0; i < counts.threaded_runs && failure.empty(); ++i) {
      for (int k = 0; k < 2; ++k) {
        const bool watched = (i + k) % 2 == 0;
        page->Reset();
        const Finished run = Run(watched ? under : task, true);
        if (page->calls <= 0 || page->user_us < 0) {
          failure = "the probe failed: " + run.err;
          break;
        }
        const double per_call_us = page->calls_span_ns / 1e3 / page->calls;
        if (!watched) {
          bare_us.push_back(per_call_us);
          continue;
        }
        watched_us.push_back(per_call_us);
        calls.push_back(page->calls);
        runner_us.push_back((RunnerCpu(run) - runner_cpu_true_s) * 1e6 / page->calls);
      }
    }
    std::string figure;
    if (!failure.empty()) {
      figure = failure;
    } else {
      figure = Format("%.1f µs per call (bare %.2f); runner's CPU %.1f µs per call; "
                      "%.0f calls in %d ms",
                      Median(watched_us), Median(bare_us), Median(runner_us), Median(calls),
                      counts.threaded_ms);
      if (threads == 1) per_call_one_thread_us = Median(watched_us);
      if (threads > 1) figure += Format("; %.2f × one thread's", Median(watched_us) /
                                                                   per_call_one_thread_us);
    }
    table->Add(Format("Watched call with %d thread%s calling at once, runner's time per call",
                      threads, threads == 1 ? "" : "s"),
               figure);
  }
}

// The CPU time of the calling thread, in seconds.
double ThreadCpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

// 4c. What one reading of a child's thread stacks costs the runner: the
// probe's threads each write 64 KiB of their stack (of the default size)
// and wait; this driver reads the used pages of every stack, as the runner
// would at a sample, with each way the layer has, and times its own CPU.
// The scan walks ranges given in order of their address together; the
// probe names its stacks in the order the C library made them, downwards,
// which the scan reads one by one.
void StackReadings(const Counts& counts, Table* table) {
  constexpr int kKib = 64;
  struct Way {
    platform::PageLookup lookup;
    bool in_address_order;
    const char* name;
  };
  const Way ways[] = {
      {platform::PageLookup::kScan, true, "`PAGEMAP_SCAN`, in order of address"},
      {platform::PageLookup::kScan, false, "`PAGEMAP_SCAN`, one by one"},
      {platform::PageLookup::kEntries, true, "pagemap entries"},
  };
  for (int threads : {1, 64, 1024}) {
    page->Reset();
    const Started started = Start(Probe({"stacks", std::to_string(threads),
                                         std::to_string(kKib)}), true);
    const int64_t give_up = NowNs() + 30000000000LL;
    while (page->ready == 0 && NowNs() < give_up) usleep(1000);
    std::vector<platform::AddressRange> made;
    for (int i = 0; i < page->stack_count; ++i) {
      made.push_back({page->stacks[i][0], page->stacks[i][1]});
    }
    if (made.empty()) {
      kill(started.pid, SIGKILL);
      table->Add(Format("Reading %d thread stacks", threads),
                 "the probe failed: " + Finish(started).err);
      continue;
    }
    std::vector<platform::AddressRange> sorted = made;
    std::sort(sorted.begin(), sorted.end(),
              [](const platform::AddressRange& a, const platform::AddressRange& b) {
                return a.start < b.start;
              });
    const double stack_mib = (made[0].end - made[0].start) / 1048576.0;
    std::vector<platform::RangeUse> use(made.size());
    for (const Way& way : ways) {
      const std::vector<platform::AddressRange>& ranges = way.in_address_order ? sorted : made;
      const std::string name =
          Format("Reading %d thread stack%s of %.0f MiB, %d KiB used in each, %s", threads,
                 threads == 1 ? "" : "s", stack_mib, kKib, way.name);
      Progress(Format("stack readings: %d threads, %s, %d readings", threads, way.name,
                      counts.stack_readings));
      platform::StackPages pages;
      if (!OpenStackPages(&pages, started.pid, way.lookup)) {
        table->Add(name, Format("not on this kernel: %s", strerror(errno)));
        continue;
      }
      std::vector<double> cpu_us;
      std::string failure;
      for (int i = -3; i < counts.stack_readings && failure.empty(); ++i) {  // 3 to warm up
        const double before = ThreadCpuSeconds();
        if (!CountUsedPages(pages, ranges.data(), ranges.size(), use.data())) {
          failure = Format("reading failed: %s", strerror(errno));
        }
        const double after = ThreadCpuSeconds();
        if (i >= 0) cpu_us.push_back((after - before) * 1e6);
      }
      CloseStackPages(&pages);
      uint64_t used = 0;
      for (const platform::RangeUse& one : use) used += one.used;
      std::string figure = failure;
      double per_reading = INFINITY;
      if (failure.empty()) {
        per_reading = Median(cpu_us);
        figure = Format("%.1f µs of CPU per reading (p90 %.1f, max %.1f), %.2f µs per stack; "
                        "%.1f pages used in each",
                        per_reading, Quantile(cpu_us, 0.9), Quantile(cpu_us, 1),
                        per_reading / threads, static_cast<double>(used) / threads);
      }
      if (threads == 1024 && way.lookup == platform::PageLookup::kScan && way.in_address_order) {
        table->Add(name, figure, "≤ 5 ms", GoalIf(per_reading <= 5000));
      } else {
        table->Add(name, figure);
      }
    }
    kill(started.pid, SIGKILL);
    Finish(started);
  }
}

// 4c. What one watched call costs the child's own CPU against a plain call,
// with and without a change to its page tables since its last call, and what
// this machine charges for a switch of a CPU to another address space and
// back, which a watched call answered on the child's CPU makes.
void WatchedCallPrice(const Counts& counts, Table* table) {
  Progress(Format("price of a watched call: %d runs", counts.price_runs));
  std::vector<double> price[2], in_call[2], thread[2], process[2], other[2];
  for (int i = 0; i < counts.price_runs; ++i) {
    page->Reset();
    const Finished priced = Run(Join(Join({zorvik}, kHighLimits), Probe({"price", "1000"})), true);
    if (page->user_us < 0) Fail("the price probe failed: " + priced.err);
    for (int fault = 0; fault < 2; ++fault) {
      price[fault].push_back(page->price_ns[fault] / 1e3);
      in_call[fault].push_back(page->in_call_ns[fault] / 1e3);
    }
    page->Reset();
    const Finished switched = Run(Probe({"switches", "1000"}), true);
    if (page->user_us < 0) Fail("the switches probe failed: " + switched.err);
    for (int fault = 0; fault < 2; ++fault) {
      thread[fault].push_back(page->thread_switch_ns[fault] / 1e3);
      process[fault].push_back(page->process_switch_ns[fault] / 1e3);
      other[fault].push_back(page->other_process_ns[fault] / 1e3);
    }
  }
  table->Add("Watched call: its price to the child's own CPU, against a plain call",
             Format("%.1f µs (%.1f in the call); after the child faulted in a page since its "
                    "last call, %.1f µs (%.1f in the call); medians of %d runs",
                    Median(price[0]), Median(in_call[0]), Median(price[1]),
                    Median(in_call[1]), counts.price_runs));
  table->Add("Machine: a CPU switched to another process and back, the CPU of each",
             Format("%.1f µs for the process, %.1f for the other; after the process faulted in "
                    "a page, %.1f and %.1f µs (to a thread of its own and back: %.1f, and %.1f "
                    "after a fault)",
                    Median(process[0]), Median(other[0]), Median(process[1]), Median(other[1]),
                    Median(thread[0]), Median(thread[1])));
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

// The machine's CPUs, busy and in all, in ticks since boot, from the first
// line of /proc/stat: the other tasks of a shared machine show there, which
// the paired ratios only partly take out.
struct CpuTicks {
  double busy = 0, total = 0;
};

CpuTicks ReadCpuTicks() {
  CpuTicks ticks;
  std::ifstream stat("/proc/stat");
  std::string cpu;
  stat >> cpu;
  double field;
  for (int i = 0; i < 10 && stat >> field; ++i) {
    ticks.total += field;
    if (i != 3 && i != 4) ticks.busy += field;  // idle and iowait
  }
  return ticks;
}

std::string LoadAverage() {
  std::ifstream loadavg("/proc/loadavg");
  std::string one_minute;
  loadavg >> one_minute;
  return one_minute;
}

}  // namespace

int main(int argc, char** argv) {
  const char* usage =
      "usage: bench ZORVIK [--quick] [--only PART[,PART...]] [--against OTHER]";
  if (argc < 2) Fail(usage);
  zorvik = argv[1];
  Counts counts;
  std::string only;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--quick") {
      counts = kQuick;
    } else if (option == "--only" && i + 1 < argc) {
      only = "," + std::string(argv[++i]) + ",";
    } else if (option == "--against" && i + 1 < argc) {
      against = argv[++i];
    } else {
      Fail(usage);
    }
  }
  auto selected = [&](const char* part) {
    return only.empty() || only.find("," + std::string(part) + ",") != std::string::npos;
  };
  BecomeSubreaper();
  CreatePage();

  Table table;
  const CpuTicks start_ticks = ReadCpuTicks();
  const std::string start_load = LoadAverage();
  // The threaded calls and the runner's own use take the cost of a run out
  // of theirs: measured first whenever they are run. The costs to the child
  // need only two figures of it, taken on their own otherwise.
  if (selected("cost") || selected("threads") || selected("use")) {
    CostPerRun(counts, &table);
  } else if (selected("child") || selected("interpreters")) {
    Baselines(counts);
  }
  if (selected("breach")) ReactionToBreach(counts, &table);
  if (selected("threads-past-limit")) ThreadsPastLimit(counts, &table);
  if (selected("wall")) ReactionToWallLimit(counts, &table);
  if (selected("fidelity")) Fidelity(counts, &table);
  if (selected("child")) CostToChild(counts, &table);
  if (selected("interpreters")) Interpreters(counts, &table);
  if (selected("tree")) WholeTree(counts, &table);
  if (selected("storm")) Storm(counts, &table);
  if (selected("price")) WatchedCallPrice(counts, &table);
  if (selected("threads")) ThreadedCalls(counts, &table);
  if (selected("stacks")) StackReadings(counts, &table);
  if (selected("use")) RunnerUse(counts, &table);
  const CpuTicks end_ticks = ReadCpuTicks();
  table.Add("Machine: its CPUs busy during the run (this benchmark's own one or two included), "
            "load average at start and end",
            Format("%.0f%%; %s and %s",
                   100 * (end_ticks.busy - start_ticks.busy) /
                       std::max(1.0, end_ticks.total - start_ticks.total),
                   start_load.c_str(), LoadAverage().c_str()));
  table.Print(stdout);
  return 0;
}
