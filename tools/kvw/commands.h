// The kvw commands. Each prints its result (text, or one JSON document with
// --json) and returns the exit status.
#pragma once

#include <cstdint>
#include <string>

#include "tools/kvw/kvw_tool.h"

namespace kvw::tool {

// Counts of one kind of thing a verify run looked at.
struct Tally {
  uint64_t found = 0;
  uint64_t checked = 0;
  uint64_t problems = 0;  // things with at least one problem
  uint64_t busy = 0;      // held by another process through every attempt
};

struct VerifyResult {
  Findings findings;
  Tally familyFiles, sections, summaryFiles, summaryRecords, clientDatabases, clientRecords,
      pendingCheckFiles, lockFiles;
  bool sound() const { return findings.Problems() == 0; }
};

// Checks the whole data root read-only; progress goes to stderr unless quiet.
void Verify(const Settings& settings, VerifyResult* result);

int RunVerify(const Settings& settings);

struct DumpOptions {
  std::string file;
  int64_t section = 0;  // 0: every section
};
int RunDump(const Settings& settings, const DumpOptions& options);

struct ClientsOptions {
  int taxType = 1;
  std::string find;
  int64_t sin = -1;
  int64_t fileNumber = -1;
};
int RunClients(const Settings& settings, const ClientsOptions& options);

struct SummaryOptions {
  int taxType = 1;
  int year = 0;
};
int RunSummary(const Settings& settings, const SummaryOptions& options);

int RunLocks(const Settings& settings, int taxType);

struct AnalyseOptions {
  std::string file;
  bool problemsOnly = false;
};
int RunAnalyse(const Settings& settings, const AnalyseOptions& options);

int RunPack(const Settings& settings, const std::string& file);

}  // namespace kvw::tool
