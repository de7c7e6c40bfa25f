// What is left for the post-mortem: the core opens on the thread that found
// the damage, and a debugger reading it walks from the handler back into
// the program's own frames.

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_file.h"
#include "e2e_config.h"
#include "harness.h"
#include "util.h"

namespace {

using e2e::Linkage;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

// The kernel writes a core into the program's working directory only when
// core_pattern is a plain file name; a pipe to a collector, or a path, is
// the machine's choice, and this suite never changes it.
bool cores_land_in_the_working_directory(std::string &pattern) {
  std::ifstream in("/proc/sys/kernel/core_pattern");
  std::getline(in, pattern);
  return pattern.rfind("core", 0) == 0 &&
         pattern.find('/') == std::string::npos;
}

#define REQUIRE_PLAIN_CORE_PATTERN()                                           \
  do {                                                                         \
    std::string pattern_;                                                      \
    if (!cores_land_in_the_working_directory(pattern_))                        \
      GTEST_SKIP() << "core_pattern is \"" << pattern_                         \
                   << "\", not a file name in the working directory";          \
  } while (0)

// A directory of the run's own for its core, removed with what is in it.
struct CoreDir {
  std::string path = tavrin::probe::make_temp_dir("tavrin-core");
  ~CoreDir() { tavrin::probe::remove_tree(path); }
};

// The "tid N" lines the program wrote before the damage.
std::vector<long> announced_tids(const std::string &error_text) {
  std::vector<long> tids;
  std::istringstream lines(error_text);
  std::string line;
  while (std::getline(lines, line))
    if (line.rfind("tid ", 0) == 0)
      tids.push_back(atol(line.c_str() + 4));
  return tids;
}

struct Shape {
  const char *label;
  std::vector<std::string> argv;
  const char *caller; // the function that called the overflowing one
};

const Shape shapes[] = {
    {"MainThread", {"victim", "smash"}, "run_mode"},
    {"WorkerWhileMainWaits", {"victim", "worker"}, "overflow_on_thread"},
    {"WorkerWhileMainSpins",
     {"victim", "worker-main-spins"},
     "overflow_on_thread"},
    {"EightThreadsAtOnce", {"victim", "threads", "8"}, "overflow_on_thread"},
    // SIGABRT blocked before the damage, and a thread of the program waiting
    // for every signal: the detecting thread still takes its own.
    {"SigabrtBlockedEverywhere", {"victim", "abort-blocked"}, "abort_blocked"},
    {"EverySignalBlockedInEveryThread",
     {"victim", "all-signals-blocked"},
     "overflow_on_thread"},
    {"ThreadWaitingForEverySignal",
     {"victim", "sigwait-server"},
     "overflow_on_thread"},
};

void PrintTo(const Shape &shape, std::ostream *out) { *out << shape.label; }

// qemu-arm can deadlock in its own locks when a guest thread dies of a
// signal while another waits in sigwait; the board runs these on a real
// kernel.
const char emulated_core_hang[] =
    "qemu-arm can deadlock itself when a guest thread dies beside one in "
    "sigwait; the board runs this";
bool emulated_core_may_hang(const Shape &shape) {
  return e2e::under_emulator() && shape.argv[1] == "sigwait-server";
}

constexpr Linkage every_linkage[] = {Linkage::static_archive,
                                     Linkage::shared_library, Linkage::preload};

class CoreDump : public testing::TestWithParam<std::tuple<Linkage, Shape>> {
protected:
  // library_dir: where the handler's shared library is taken from.
  Outcome run(const CoreDir &dir, const std::string &library_dir = {}) {
    auto [linkage, shape] = GetParam();
    Options options;
    options.core_dir = dir.path;
    options.extra_env.push_back("VICTIM_SHOW_TIDS=1");
    // A longer overrun also overwrites the overflowing function's return
    // address, and no debugger can walk past that.
    options.extra_env.push_back("VICTIM_OFF_BY_ONE=1");
    return e2e::run_victim(linkage, shape.argv, options, library_dir);
  }
};

// A process-directed SIGABRT lets the kernel pick any thread to take it,
// and the core then opens on one that found nothing.
TEST_P(CoreDump, OpensOnTheThreadThatFoundTheDamage) {
  REQUIRE_PLAIN_CORE_PATTERN();
  if (emulated_core_may_hang(std::get<1>(GetParam())))
    GTEST_SKIP() << emulated_core_hang;
  constexpr int runs = 10;
  for (int i = 0; i < runs; ++i) {
    CoreDir dir;
    ASSERT_FALSE(dir.path.empty());
    Outcome o = run(dir);
    REQUIRE_SANDBOX(o);
    ASSERT_TRUE(e2e::killed_by_sigabrt(o)) << "run " << i;
    ASSERT_NE(o.core_file, "") << "run " << i << ": no core written";
    e2e::CoreFile core = e2e::read_core(o.core_file);
    ASSERT_TRUE(core.readable) << core.error;
    ASSERT_FALSE(core.threads.empty()) << "run " << i << ": no thread notes";
    std::vector<long> detecting = announced_tids(o.error_text);
    EXPECT_NE(
        std::find(detecting.begin(), detecting.end(), core.threads.front().tid),
        detecting.end())
        << "run " << i << ": the core opens on thread "
        << core.threads.front().tid << ", which did not detect; stderr:\n"
        << o.error_text;
    EXPECT_EQ(core.threads.front().signal, SIGABRT) << "run " << i;
  }
}

// The frames a debugger names, innermost first, as `bt` prints them.
std::vector<std::string> frame_names(const std::string &backtrace) {
  std::vector<std::string> names;
  std::istringstream lines(backtrace);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] != '#')
      continue;
    std::istringstream words(line);
    std::string word, name;
    words >> word; // "#N"
    while (words >> word) {
      if (word.rfind("0x", 0) == 0 || word == "in")
        continue;
      name = word;
      break;
    }
    names.push_back(name);
  }
  return names;
}

std::string backtrace_of(const std::string &program, const std::string &core) {
  std::string command = std::string(TAVRIN_E2E_GDB) + " -nx -batch";
  if (std::string(TAVRIN_E2E_SYSROOT) != "")
    command += " -ex 'set sysroot " TAVRIN_E2E_SYSROOT "'";
  command +=
      " -ex 'set solib-search-path " TAVRIN_E2E_BACKTRACE_LIBRARY_DIR "'";
  command += " -ex bt '" + program + "' '" + core + "' 2>&1";
  std::string text;
  if (FILE *gdb = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, gdb)) > 0)
      text.append(buf, n);
    pclose(gdb);
  }
  return text;
}

// Packages strip the library; on x86-64 its unwind tables and exported
// names are what a debugger has left to walk through the handler.
TEST_P(CoreDump, BacktraceReachesTheOverflowingFunctionAndItsCaller) {
  REQUIRE_PLAIN_CORE_PATTERN();
  if (emulated_core_may_hang(std::get<1>(GetParam())))
    GTEST_SKIP() << emulated_core_hang;
  if (std::string(TAVRIN_E2E_GDB).empty()) {
    if (getenv("CI") != nullptr)
      FAIL() << "no debugger for this architecture (gdb, gdb-multiarch)";
    GTEST_SKIP() << "no debugger for this architecture (gdb, gdb-multiarch)";
  }
  auto [linkage, shape] = GetParam();
  CoreDir dir;
  Outcome o = run(dir, TAVRIN_E2E_BACKTRACE_LIBRARY_DIR);
  REQUIRE_SANDBOX(o);
  ASSERT_TRUE(e2e::killed_by_sigabrt(o));
  ASSERT_NE(o.core_file, "");
  std::string backtrace = backtrace_of(e2e::victim_path(linkage), o.core_file);
  std::vector<std::string> names = frame_names(backtrace);
  auto handler = std::find(names.begin(), names.end(), "__stack_chk_fail");
  ASSERT_NE(handler, names.end()) << backtrace;
  std::vector<std::string> outward(handler, names.end());
  outward.resize(3);
  EXPECT_EQ(outward, (std::vector<std::string>{"__stack_chk_fail", "overflow",
                                               shape.caller}))
      << backtrace;
}

INSTANTIATE_TEST_SUITE_P(Shapes, CoreDump,
                         testing::Combine(testing::ValuesIn(every_linkage),
                                          testing::ValuesIn(shapes)),
                         e2e::linkage_case_name);

} // namespace
