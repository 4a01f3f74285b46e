#include "result_file.h"

#include <cstdio>
#include <string>
#include <vector>

#include "command_line_rules.h"
#include "json_writer.h"
#include "output.h"
#include "os/stop_signals.h"
#include "params.h"
#include "windows_api.h"

namespace {

const char* szPath = nullptr;  // -json's file; null without it
// A path written in place, opened before the run.
HANDLE hInPlace = INVALID_HANDLE_VALUE;

// A regular file, or none yet: it can be replaced at once by a whole new
// one, so that a reader never sees half a result. An empty name is none of
// them: it is left to fail when opened.
bool IsReplaceable(const char* szFile) {
  if (szFile[0] == '\0') return false;
  const DWORD nAttributes = GetFileAttributesA(szFile);
  if (nAttributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND;
  return (nAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE |
                         FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// A new file beside the result file, named for this run so that runs
// sharing a folder do not meet; INVALID_HANDLE_VALUE, with the last error
// set, when none can be made. A name left by an earlier run of the same
// process number is passed over, never followed or truncated.
HANDLE CreateTemporaryFile(std::string* sTemporary) {
  const std::string sStem = std::string(szPath) + "." + std::to_string(GetCurrentProcessId());
  for (int n = 0;; ++n) {
    *sTemporary = sStem + (n == 0 ? "" : "-" + std::to_string(n)) + ".tmp";
    HANDLE h = CreateFileA(sTemporary->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS || n == 9) return h;
  }
}

// Writes all of sText and closes the file; false, with the last error of
// the step that failed, when either fails.
bool WriteAndClose(HANDLE h, const std::string& sText) {
  DWORD nWritten = 0;
  const bool bWritten =
      WriteFile(h, sText.data(), static_cast<DWORD>(sText.size()), &nWritten, nullptr) != 0;
  const DWORD nWriteError = GetLastError();
  const bool bClosed = CloseHandle(h) != 0;
  if (!bWritten) SetLastError(nWriteError);
  return bWritten && bClosed;
}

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
  } aReasons[] = {{STOPPED_BY_MEMORY, "memory"},
                  {STOPPED_BY_TIME, "time"},
                  {STOPPED_BY_WALL, "wall"},
                  {STOPPED_BY_SIGNAL, "signal"}};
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
  if (IsReplaceable(szPath)) {
    std::string sTemporary;
    HANDLE h = CreateTemporaryFile(&sTemporary);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      DeleteFileA(sTemporary.c_str());
      return 0;
    }
  } else {
    hInPlace = CreateFileA(szPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hInPlace != INVALID_HANDLE_VALUE) return 0;
  }
  fprintf(stderr, "Error during opening the %s file: %s\n", CParams::aDefPar[PAR_JSON].szName,
          szPath);
  CheckWrite(stderr);
  return PrintLastErrorMsg(stderr);
}

void WriteResultFile(const CProcess* p) {
  if (szPath == nullptr) return;
  const std::string sText = ResultText(p);
  if (hInPlace != INVALID_HANDLE_VALUE) {
    if (!WriteAndClose(hInPlace, sText)) KeepWriteError(static_cast<int>(GetLastError()));
    hInPlace = INVALID_HANDLE_VALUE;
    return;
  }
  std::string sTemporary;
  HANDLE h = CreateTemporaryFile(&sTemporary);
  if (h == INVALID_HANDLE_VALUE) {
    KeepWriteError(static_cast<int>(GetLastError()));
    return;
  }
  if (!WriteAndClose(h, sText) ||
      !MoveFileExA(sTemporary.c_str(), szPath, MOVEFILE_REPLACE_EXISTING)) {
    KeepWriteError(static_cast<int>(GetLastError()));
    DeleteFileA(sTemporary.c_str());
  }
}

