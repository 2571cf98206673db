// Real child processes for tests that need several processes on one data root.
// A test registers a child entry with KVW_CHILD_MAIN and starts it with
// StartChild: the test executable runs itself again with "--kvw-child <name>",
// and the test main calls the entry instead of running the tests. Children run
// with a FaultEnv whose fake clock is on, so their retry waits cost no real
// time beyond a pause of 200 microseconds each, which keeps processes that wait
// for one another from spinning through their attempts on a loaded machine.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/env.h"

namespace kvw::testing {

using ChildMain = int (*)(const std::vector<std::string>& args);

struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain main);
};

#define KVW_CHILD_MAIN(name)                                                      \
  static int name##_child_main(const std::vector<std::string>& args);             \
  static const ::kvw::testing::ChildRegistrar name##_child_registrar(#name,       \
                                                                     name##_child_main); \
  static int name##_child_main(const std::vector<std::string>& args)

// Starts the named child entry with its arguments; null (and a test failure)
// when the process cannot be started.
std::unique_ptr<platform::Process> StartChild(const std::string& name,
                                              const std::vector<std::string>& args);
// Starts the child and waits for its exit code.
int RunChild(const std::string& name, const std::vector<std::string>& args);

// Hand-over between processes at an exact point: one side makes a marker
// file, the other waits for it (short real waits, given up after two minutes).
void MakeMarker(const std::string& path);
bool WaitForMarker(const std::string& path);

// Used by the test main: runs a child entry when argv asks for one.
// Returns true (with *exit_code set) when this process is a child.
bool MaybeRunChild(int argc, char** argv, int* exit_code);

}  // namespace kvw::testing
