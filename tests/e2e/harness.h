// Runs the test programs through the probe's sandbox, linked each of the
// three ways, on this machine or under the build's emulator.
#ifndef TAVRIN_TESTS_E2E_HARNESS_H
#define TAVRIN_TESTS_E2E_HARNESS_H

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "sandbox.h"

namespace e2e {

enum class Linkage {
  static_archive, // linked with libtavrin-ssp.a
  shared_library, // linked with libtavrin-ssp.so
  preload,        // linked with the C library alone, the handler preloaded
};

std::ostream &operator<<(std::ostream &out, Linkage linkage);
std::string linkage_name(Linkage linkage);

// Test names: the linkage, then the label of each case it is combined with.
std::string linkage_test_name(const testing::TestParamInfo<Linkage> &info);
inline constexpr auto linkage_case_name = [](const auto &info) {
  return std::apply(
      [](Linkage linkage, const auto &...cases) {
        return (linkage_name(linkage) + ... + std::string(cases.label));
      },
      info.param);
};

// Whether the programs run under an emulator (qemu-arm), not the kernel.
bool under_emulator();

// The test program linked that way: victim, or another built the same three
// ways.
std::string victim_path(Linkage linkage, const std::string &name = "victim");
// A file built beside the test programs.
std::string victim_dir_file(const std::string &name);

// argv is the whole vector the program sees, argv[0] included. The handler's
// shared library is taken from library_dir where one is given.
tavrin::probe::Outcome run_victim(Linkage linkage,
                                  const std::vector<std::string> &argv,
                                  tavrin::probe::Options options = {},
                                  const std::string &library_dir = {});
// The same for any program linked that way.
tavrin::probe::Outcome run_program(const std::string &program, Linkage linkage,
                                   const std::vector<std::string> &argv,
                                   tavrin::probe::Options options = {},
                                   const std::string &library_dir = {});

std::string canary_text(const std::string &progname);
// The function name the victim's legacy-long mode builds: nine-byte blocks,
// each its number in eight letters, most significant first, and a '.'.
std::string long_function_name(size_t length);
std::string legacy_text(const std::string &progname,
                        const std::string &function_name);
// What the logger receives for text from process pid.
std::string record_of(int pid, const std::string &text);
// The records a run should have left: exactly one, of text.
std::vector<std::string> only_record(const tavrin::probe::Outcome &outcome,
                                     const std::string &text);
// What the console receives when the logger could not be reached.
std::string console_of(int pid, const std::string &text);

// Names chosen by whoever starts a program (argv[0] of a set-user-ID one
// included), and what start-up keeps of each: control bytes as '?'.
struct HostileName {
  const char *label;
  std::string argv0;
  std::string stored;
};
extern const std::vector<HostileName> hostile_names;
void PrintTo(const HostileName &name, std::ostream *out);

// A logger a table of cases runs against, with its label in test names.
struct LoggerCase {
  const char *label;
  tavrin::probe::Logger logger;
};
void PrintTo(const LoggerCase &logger, std::ostream *out);

// Whether text holds a control byte other than a final "\r\n".
bool has_control_bytes(const std::string &text);

// How a run ended, with what it wrote to standard error when it is not so.
testing::AssertionResult killed_by_sigabrt(const tavrin::probe::Outcome &o);
testing::AssertionResult exited_with(const tavrin::probe::Outcome &o,
                                     int status);

// Whether a run could be observed; where it could not, the reason.
bool sandbox_available(const tavrin::probe::Outcome &outcome,
                       std::string &reason);

} // namespace e2e

// In a test: skip where the sandbox cannot be made here, but never under CI.
#define REQUIRE_SANDBOX(outcome)                                               \
  do {                                                                         \
    std::string why_not_;                                                      \
    if (!e2e::sandbox_available(outcome, why_not_)) {                          \
      if (getenv("CI") != nullptr)                                             \
        FAIL() << "no private /dev/log: " << why_not_;                         \
      GTEST_SKIP() << "no private /dev/log: " << why_not_;                     \
    }                                                                          \
  } while (0)

#endif
