// kvw: the support tool for a data root.
//
//   kvw verify [ROOT]                 check everything under the data root, read-only
//   kvw dump FILE [--section N]       show a family, summary or engine file decoded
//   kvw analyse FILE [--problems]     the library's file analysis of a family file
//   kvw clients [ROOT] [--find NAME | --sin SIN | --file N]
//   kvw summary [ROOT] --year Y
//   kvw locks [ROOT]                  the client locks with user, time and holder
//   kvw pack FILE                     pack a family file (the one command that writes)
//
// Every command takes --json, --key-file FILE and --help; the data root and the
// key file may come from KVW_ROOT and KVW_KEY_FILE instead. The key is never
// taken from the command line, where other users could read it.
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include "platform/env.h"
#include "tools/kvw/commands.h"

namespace {

using kvw::tool::kExitUsage;
using kvw::tool::Settings;

void CommonOptions(CLI::App* command, Settings* settings) {
  command->add_option("--key-file", settings->keyFile,
                      "file whose bytes are the scrambling key (or set KVW_KEY_FILE)");
  command->add_flag("--json", settings->json, "print one JSON document instead of text");
}

void RootOption(CLI::App* command, Settings* settings) {
  command->add_option("ROOT,--root", settings->root, "the data root (or set KVW_ROOT)");
}

int TaxTypeCheck(int taxType) {
  return taxType >= 1 && taxType <= 4 ? 0 : kExitUsage;
}

// Settles the root and the key; 0, or the usage error status after a message.
int Prepare(Settings* settings, bool needRoot) {
  kvw::tool::TakeFromEnvironment(settings);
  if (needRoot) {
    if (settings->root.empty()) {
      std::fprintf(stderr, "kvw: no data root: give ROOT or --root, or set %s\n",
                   kvw::tool::kRootVariable);
      return kExitUsage;
    }
    kvw::platform::FileInfo info;
    if (!kvw::platform::GetEnv()->GetFileInfo(settings->root, &info).ok() || !info.is_dir) {
      std::fprintf(stderr, "kvw: %s is not a folder\n", settings->root.c_str());
      return kExitUsage;
    }
  }
  std::string error;
  if (!kvw::tool::InstallKey(settings->keyFile, &error)) {
    std::fprintf(stderr, "kvw: %s\n", error.c_str());
    return kExitUsage;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kvw: checks, lists and dumps what a data root holds, and packs family files"};
  app.require_subcommand(1);
  Settings settings;

  CLI::App* verify = app.add_subcommand("verify", "check the whole data root, read-only");
  RootOption(verify, &settings);
  CommonOptions(verify, &settings);
  verify->add_flag("--quiet", settings.quiet, "no progress on stderr");

  kvw::tool::DumpOptions dump;
  CLI::App* dumpCommand = app.add_subcommand("dump", "show a family, summary or engine file decoded");
  dumpCommand->add_option("FILE", dump.file, "the file")->required();
  dumpCommand->add_option("--section", dump.section,
                          "only this section (family file) or slot (summary or engine file), "
                          "with all its bytes");
  dumpCommand->add_option("--root", settings.root, "the data root (or set KVW_ROOT)");
  CommonOptions(dumpCommand, &settings);

  kvw::tool::AnalyseOptions analyse;
  CLI::App* analyseCommand =
      app.add_subcommand("analyse", "the library's file analysis of a family file: every "
                                    "section's place, size, time and verdict");
  analyseCommand->add_option("FILE", analyse.file, "the family file, in its data root")->required();
  analyseCommand->add_flag("--problems", analyse.problemsOnly,
                           "only the sections with a non-zero status");
  CommonOptions(analyseCommand, &settings);

  kvw::tool::ClientsOptions clients;
  CLI::App* clientsCommand = app.add_subcommand("clients", "list clients of the client database");
  RootOption(clientsCommand, &settings);
  CommonOptions(clientsCommand, &settings);
  clientsCommand->add_option("--tax-type", clients.taxType, "tax type 1-4 (default 1)");
  auto* find = clientsCommand->add_option(
      "--find", clients.find, "clients whose name starts with NAME (case and accents ignored)");
  auto* sin = clientsCommand->add_option("--sin", clients.sin, "clients with this SIN or business number");
  auto* file = clientsCommand->add_option("--file", clients.fileNumber, "the clients of family file N");
  find->excludes(sin)->excludes(file);
  sin->excludes(file);

  kvw::tool::SummaryOptions summary;
  CLI::App* summaryCommand = app.add_subcommand("summary", "list a year's summary records");
  RootOption(summaryCommand, &settings);
  CommonOptions(summaryCommand, &settings);
  summaryCommand->add_option("--year", summary.year, "the tax year")->required();
  summaryCommand->add_option("--tax-type", summary.taxType, "tax type 1-4 (default 1)");

  int locksTaxType = 1;
  CLI::App* locks = app.add_subcommand("locks", "list the client locks: family, user, time, holder");
  RootOption(locks, &settings);
  CommonOptions(locks, &settings);
  locks->add_option("--tax-type", locksTaxType, "tax type 1-4 (default 1)");

  std::string packFile;
  CLI::App* pack = app.add_subcommand("pack", "pack a family file: its sections contiguous, no free space");
  pack->add_option("FILE", packFile, "the family file")->required();
  CommonOptions(pack, &settings);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  if (verify->parsed()) {
    if (int rc = Prepare(&settings, true)) return rc;
    return kvw::tool::RunVerify(settings);
  }
  if (dumpCommand->parsed()) {
    if (int rc = Prepare(&settings, false)) return rc;
    return kvw::tool::RunDump(settings, dump);
  }
  if (analyseCommand->parsed()) {
    if (int rc = Prepare(&settings, false)) return rc;
    return kvw::tool::RunAnalyse(settings, analyse);
  }
  if (clientsCommand->parsed()) {
    if (int rc = Prepare(&settings, true)) return rc;
    if (TaxTypeCheck(clients.taxType) != 0) {
      std::fprintf(stderr, "kvw: --tax-type must be 1-4\n");
      return kExitUsage;
    }
    return kvw::tool::RunClients(settings, clients);
  }
  if (summaryCommand->parsed()) {
    if (int rc = Prepare(&settings, true)) return rc;
    if (TaxTypeCheck(summary.taxType) != 0) {
      std::fprintf(stderr, "kvw: --tax-type must be 1-4\n");
      return kExitUsage;
    }
    return kvw::tool::RunSummary(settings, summary);
  }
  if (locks->parsed()) {
    if (int rc = Prepare(&settings, true)) return rc;
    if (TaxTypeCheck(locksTaxType) != 0) {
      std::fprintf(stderr, "kvw: --tax-type must be 1-4\n");
      return kExitUsage;
    }
    return kvw::tool::RunLocks(settings, locksTaxType);
  }
  if (pack->parsed()) {
    if (int rc = Prepare(&settings, false)) return rc;
    return kvw::tool::RunPack(settings, packFile);
  }
  return kExitUsage;
}
