#include "testing/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/fault_env.h"

namespace kvw::testing {
namespace {

std::map<std::string, ChildMain>& Registry() {
  static std::map<std::string, ChildMain> registry;
  return registry;
}

constexpr const char* kChildFlag = "--kvw-child";

}  // namespace

ChildRegistrar::ChildRegistrar(const char* name, ChildMain main) { Registry()[name] = main; }

std::unique_ptr<platform::Process> StartChild(const std::string& name,
                                              const std::vector<std::string>& args) {
  platform::Env* env = platform::Env::Default();
  std::vector<std::string> argv = {env->ExecutablePath(), kChildFlag, name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<platform::Process> p;
  platform::Status s = env->StartProcess(argv, &p);
  if (!s.ok()) ADD_FAILURE() << "cannot start child " << name << ": " << platform::ErrName(s.code);
  return p;
}

int RunChild(const std::string& name, const std::vector<std::string>& args) {
  auto p = StartChild(name, args);
  return p ? p->Wait() : -1;
}

void MakeMarker(const std::string& path) {
  std::unique_ptr<platform::File> f;
  platform::OpenOptions o;
  o.disposition = platform::Disposition::kCreateAlways;
  if (!platform::Env::Default()->OpenFile(path, o, &f).ok()) ADD_FAILURE() << "cannot make " << path;
}

bool WaitForMarker(const std::string& path) {
  platform::OpenOptions read;
  read.access = platform::Access::kRead;
  // Bounded by the clock, not by a count of pauses: a pause can last far less
  // than asked (Wine), and a child can take seconds to start on a loaded machine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    // There and open to a reader: Windows (Wine) may refuse to open a file
    // for a moment after another process renamed it into place.
    std::unique_ptr<platform::File> file;
    if (platform::Env::Default()->OpenFile(path, read, &file).ok()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

bool MaybeRunChild(int argc, char** argv, int* exit_code) {
  if (argc < 3 || std::strcmp(argv[1], kChildFlag) != 0) return false;
  auto it = Registry().find(argv[2]);
  if (it == Registry().end()) {
    *exit_code = 97;
    return true;
  }
  std::vector<std::string> args(argv + 3, argv + argc);
  static platform::FaultEnv child_env;
  child_env.SetFakeSleepPause(200);
  platform::ScopedEnv scoped(&child_env);
  *exit_code = it->second(args);
  return true;
}

}  // namespace kvw::testing
