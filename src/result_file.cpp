#include "result_file.h"

#include <cstdio>
#include <string>
#include <vector>

#include "os/command_line_rules.h"
#include "json_writer.h"
#include "output.h"
#include "os/result_store.h"
#include "os/stop_signals.h"
#include "params.h"

namespace {

const char* szPath = nullptr;  // -json's file; null without it, and once written

// How the child ended, as its parent would learn it: its exit code, or the
// signal that ended it, and whether it left a core. All null when the
// system cannot tell.
void WriteEnding(const CProcess& p, CJsonWriter* json) {
  const bool bKnown = p.bEndingKnown;
  const os::Ending& ending = p.ending;
  json->key("exit_code");
  if (bKnown && ending.signal == 0) json->number(ending.exit_code);
  else json->null();
  json->key("signal");
  if (bKnown && ending.signal != 0) json->number(ending.signal);
  else json->null();
  json->key("core_dumped");
  if (bKnown) json->boolean(ending.core_dumped);
  else json->null();
}

// What made the runner stop the child, in a fixed order; null when the
// child ended by itself.
void WriteStoppedBy(const CProcess& p, CJsonWriter* json) {
  static const struct {
    int nReason;
    const char* szName;
  } aReasons[] = {{STOPPED_BY_MEMORY, "memory"}, {STOPPED_BY_TIME, "time"},
                  {STOPPED_BY_CPU, "cpu"},       {STOPPED_BY_WALL, "wall"},
                  {STOPPED_BY_OUTPUT, "output"}, {STOPPED_BY_SIGNAL, "signal"}};
  json->key("stopped_by");
  if (p.nStopReasons == 0) {
    json->null();
    return;
  }
  json->beginArray();
  for (const auto& reason : aReasons) {
    if (p.nStopReasons & reason.nReason) json->string(reason.szName);
  }
  json->endArray();
}

std::string ResultText(const CProcess* p) {
  CJsonWriter json;
  json.beginObject();
  json.key("verdict");
  if (p != nullptr) json.string(p->szStatus);
  else json.null();
  // The report's figures, in bytes and whole milliseconds.
  const struct {
    const char* szName;
    uint64_t nValue;
  } aFigures[] = {{"memory_bytes", p ? p->nMemory : 0},
                  {"user_ms", p ? p->nUserTime : 0},
                  {"system_ms", p ? p->nSystemTime : 0},
                  {"real_ms", p ? p->nRealTime : 0}};
  for (const auto& figure : aFigures) {
    json.key(figure.szName);
    if (p != nullptr) json.number(static_cast<int64_t>(figure.nValue));
    else json.null();
  }
  // 0 until the child's resident set was first read.
  json.key("max_rss_bytes");
  if (p != nullptr && p->nPeakResident != 0) json.number(static_cast<int64_t>(p->nPeakResident));
  else json.null();
  // With -tree, the processes measured and those left running by the child
  // that were ended after it; without, the child alone.
  json.key("processes");
  if (p != nullptr) json.number(static_cast<int64_t>(p->nProcesses));
  else json.null();
  json.key("leftovers_killed");
  if (p != nullptr) json.number(static_cast<int64_t>(p->nLeftoversKilled));
  else json.null();
  // Under the task limit, where the platform counts them.
  json.key("tasks_peak");
  if (p != nullptr && p->nTasksPeak >= 0) json.number(p->nTasksPeak);
  else json.null();
  json.key("tasks_refused");
  if (p != nullptr && p->nTasksRefused >= 0) json.number(p->nTasksRefused);
  else json.null();
  if (p != nullptr) {
    WriteEnding(*p, &json);
    WriteStoppedBy(*p, &json);
  } else {
    for (const char* szName : {"exit_code", "signal", "core_dumped", "stopped_by"}) {
      json.key(szName);
      json.null();
    }
  }
  json.key("runner_signal");
  if (os::StopSignal() != 0) json.number(os::StopSignal());
  else json.null();
  // How memory was measured: exactly, every change seen, or by samples.
  json.key("watch");
  if (p != nullptr) json.string(p->watchMode.exact ? "exact" : "sampled");
  else json.null();
  json.key("watch_reason");
  if (p != nullptr && !p->watchMode.exact) json.string(p->watchMode.reason);
  else json.null();
  // As the child's runtime splits its command line.
  json.key("command");
  json.beginArray();
  for (const std::string& sWord : platform::SplitCommandLine(par.szCommLine)) json.string(sWord);
  json.endArray();
  json.key("error");
  if (p == nullptr) {
    // As written, less the line break that ends it (the system's texts
    // end with a carriage return too on Windows).
    std::string sMessage = RunError();
    while (!sMessage.empty() && (sMessage.back() == '\n' || sMessage.back() == '\r')) {
      sMessage.pop_back();
    }
    json.string(sMessage);
  } else {
    json.null();
  }
  json.endObject();
  return json.text();
}

}  // namespace

int OpenResultFile() {
  if (!par.aPar[PAR_JSON].bSet) return 0;
  szPath = par.aPar[PAR_JSON].szValue;
  OnFailedRun([] { WriteResultFile(nullptr); });
  std::vector<const char*> aRedirections;
  for (int n : {PAR_IN, PAR_OUT, PAR_ERR}) {
    if (par.aPar[n].bSet) aRedirections.push_back(par.aPar[n].szValue);
  }
  const os::Failure failure = os::PrepareResultStore(szPath, aRedirections);
  if (!failure) return 0;
  fprintf(stderr, "Error during opening the %s file: %s\n", CParams::aDefPar[PAR_JSON].szName,
          szPath);
  CheckWrite(stderr);
  os::SetLastError(failure.code);
  return PrintLastErrorMsg(stderr);
}

void WriteResultFile(const CProcess* p) {
  if (szPath == nullptr) return;
  const char* szWritten = szPath;
  szPath = nullptr;
  const os::Failure failure = os::StoreResult(ResultText(p));
  if (!failure) return;
  fprintf(stderr, "Error during writing the %s file (%s): %s\n", CParams::aDefPar[PAR_JSON].szName,
          failure.step, szWritten);
  CheckWrite(stderr);
  os::SetLastError(failure.code);
  KeepWriteError(PrintLastErrorMsg(stderr));
}
