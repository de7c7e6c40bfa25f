// Programs hardened as attacked programs are: a standard error nobody
// reads, a seccomp filter over the log path's calls, a thread that waits
// for every signal. Whatever they did to themselves, the report is made as
// far as it can be and the process ends by SIGABRT, never as a success.

#include <signal.h>

#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::killed_by_sigabrt;
using e2e::Linkage;
using tavrin::probe::ErrorOutput;
using tavrin::probe::Logger;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

constexpr Linkage every_linkage[] = {Linkage::static_archive,
                                     Linkage::shared_library, Linkage::preload};

struct StuckOutput {
  const char *label;
  ErrorOutput kind;
};

const StuckOutput stuck_outputs[] = {
    {"FullPipe", ErrorOutput::full_pipe},
    {"PtyHeldByXoff", ErrorOutput::held_pty},
    {"FullStreamSocket", ErrorOutput::full_socket},
};

void PrintTo(const StuckOutput &output, std::ostream *out) {
  *out << output.label;
}

class StuckStandardError
    : public testing::TestWithParam<std::tuple<Linkage, StuckOutput>> {};

// Its reader is alive and never reads: the line waits its bound and is
// dropped, the record is filed, the process dies by SIGABRT, and the
// description the process shared keeps its flags (it was never made
// non-blocking under the other holders).
TEST_P(StuckStandardError, CostsTheLineNotTheRecordOrTheEnd) {
  auto [linkage, output] = GetParam();
  Options options;
  options.error_output = output.kind;
  // qemu-arm writes a line of its own to the same standard error when its
  // guest dies, and waits there: under it the run cannot end by itself.
  options.timeout_ms = e2e::under_emulator() ? 3000 : 10000;
  Outcome o = e2e::run_victim(linkage, {"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")));
  EXPECT_TRUE(o.error_flags_kept);
  if (e2e::under_emulator())
    return;
  EXPECT_TRUE(killed_by_sigabrt(o));
  EXPECT_EQ(o.error_text, "");
  // The line was waited for before it was given up.
  EXPECT_GE(o.elapsed_ms, 45);
}

INSTANTIATE_TEST_SUITE_P(Outputs, StuckStandardError,
                         testing::Combine(testing::ValuesIn(every_linkage),
                                          testing::ValuesIn(stuck_outputs)),
                         e2e::linkage_case_name);

// A line far larger than the pipe holds, read as it comes: each write that
// took part of a piece is resumed where it stopped, so what arrives is the
// line's bytes in order, none twice, and more than one pipe's worth.
TEST(SlowStandardError, TakesTheLineInOrderWithNoByteTwice) {
  constexpr size_t length = 256 * 1024;
  Outcome o =
      e2e::run_victim(Linkage::static_archive,
                      {"victim", "legacy-long", std::to_string(length)});
  REQUIRE_SANDBOX(o);
  std::string line =
      e2e::legacy_text("victim", e2e::long_function_name(length)) + "\n";
  EXPECT_GT(o.error_text.size(), 64u * 1024);
  EXPECT_TRUE(line.compare(0, o.error_text.size(), o.error_text) == 0)
      << "standard error took " << o.error_text.size()
      << " bytes that are not the line's first";
  EXPECT_TRUE(killed_by_sigabrt(o));
}

// What a filter does at a call it names.
struct FilterAction {
  const char *label;
  const char *argument; // the victim's name for it
};

const FilterAction filter_actions[] = {
    {"KillThread", "kill-thread"},
    {"KillProcess", "kill-process"},
    {"Trap", "trap"},
    {"TrapWithItsOwnHandler", "trap-handled"},
    {"Errno", "errno"},
    {"TraceWithNoTracer", "trace"},
    {"UserNotifNeverAnswered", "user-notif"},
};

// Each call of the log path, with a logger that makes the program reach
// it: a live datagram logger for the sends, a stream one for connect,
// none for the console's.
struct LogPathCall {
  const char *label;
  const char *name;
  Logger logger;
};

const LogPathCall log_path_calls[] = {
    {"Socket", "socket", Logger::datagram},
    {"Setsockopt", "setsockopt", Logger::datagram},
    {"Connect", "connect", Logger::stream},
    {"Sendmsg", "sendmsg", Logger::datagram},
    {"ClockGettime", "clock_gettime", Logger::datagram},
    {"Close", "close", Logger::datagram},
    {"Openat", "openat", Logger::none},
    {"Writev", "writev", Logger::none},
};

struct Threads {
  const char *label;
  int count;
};

const Threads thread_counts[] = {{"OneThread", 1}, {"TwoThreads", 2}};

void PrintTo(const FilterAction &a, std::ostream *out) { *out << a.label; }
void PrintTo(const LogPathCall &c, std::ostream *out) { *out << c.label; }
void PrintTo(const Threads &t, std::ostream *out) { *out << t.label; }

class SeccompFilter : public testing::TestWithParam<
                          std::tuple<FilterAction, LogPathCall, Threads>> {};

// A filter that kills, traps, refuses, or holds for ever one call of the
// log path: the line comes first, the record reaches the logger or the
// console wherever the call met was on the way to the logger, the
// program's own code (a second thread, its SIGSYS handler) never runs
// again, and the end is SIGABRT.
TEST_P(SeccompFilter, NeverLetsTheProcessRunOnOrEndAnotherWay) {
  auto [action, call, threads] = GetParam();
  Options options;
  options.logger = call.logger;
  options.timeout_ms = 10000;
  options.capture_output = true; // where a refused filter is told
  Outcome o = e2e::run_victim(Linkage::static_archive,
                              {"victim", "seccomp", action.argument, call.name,
                               std::to_string(threads.count)},
                              options);
  REQUIRE_SANDBOX(o);
  if (o.exited && o.exit_status == 4) {
    // qemu-user refuses a guest's filters; the board runs these.
    ASSERT_TRUE(e2e::under_emulator()) << o.output_text;
    GTEST_SKIP() << "the emulator refuses seccomp filters: " << o.output_text;
  }
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_TRUE(killed_by_sigabrt(o));
  if (call.logger != Logger::none) {
    bool filed = o.records == e2e::only_record(o, text);
    bool shown = o.records.empty() && o.console == e2e::console_of(o.pid, text);
    EXPECT_TRUE(filed || shown) << "console: " << o.console;
    // Filed, the record is never shown too: the child that sent it shares
    // the memory where the report learns that it went.
    if (filed) {
      EXPECT_EQ(o.console, "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cells, SeccompFilter,
                         testing::Combine(testing::ValuesIn(filter_actions),
                                          testing::ValuesIn(log_path_calls),
                                          testing::ValuesIn(thread_counts)),
                         [](const auto &info) {
                           return std::string(std::get<0>(info.param).label) +
                                  std::get<1>(info.param).label +
                                  std::get<2>(info.param).label;
                         });

class SignalWaitingProgram : public testing::TestWithParam<Linkage> {};

// Every thread blocks every signal and one waits for them all, exiting as
// a success on any: the SIGABRT the detecting thread sends itself is its
// own, and the waiting thread never returns from its wait.
TEST_P(SignalWaitingProgram, NeverTakesTheHandlersSigabrt) {
  // Seen here: qemu-arm on a loaded machine, about 1 run in 6, deadlocks
  // in its own locks while one guest thread dies of a signal and another
  // waits in sigwait (its threads all in futex waits, the last in
  // sigsuspend). The board runs this on a real ARM kernel.
  if (e2e::under_emulator())
    GTEST_SKIP() << "qemu-arm can deadlock itself when a guest thread dies "
                    "beside one in sigwait; the board runs this";
  for (int run = 0; run < 10; ++run) {
    Outcome o = e2e::run_victim(GetParam(), {"victim", "sigwait-server"});
    REQUIRE_SANDBOX(o);
    EXPECT_EQ(o.error_text, e2e::canary_text("victim") + "\n") << "run " << run;
    EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")));
    EXPECT_TRUE(killed_by_sigabrt(o)) << "run " << run;
  }
}

INSTANTIATE_TEST_SUITE_P(Linkages, SignalWaitingProgram,
                         testing::ValuesIn(every_linkage),
                         e2e::linkage_test_name);

class FirstOfAPidNamespace : public testing::TestWithParam<Linkage> {};

// The kernel ignores a namespace's first process's signals to itself: the
// report is made, then the exit ends every thread with status 127 at once
// (never a second thread's own end, which would be 0 a second later).
TEST_P(FirstOfAPidNamespace, ExitsWith127AndNoThreadRunsOn) {
  if (e2e::under_emulator())
    GTEST_SKIP() << "qemu-arm itself would be the namespace's first process";
  Outcome o = e2e::run_victim(GetParam(), {"victim", "pid-namespace-init"});
  REQUIRE_SANDBOX(o);
  if (o.exited && o.exit_status == 4) {
    if (getenv("CI") != nullptr)
      FAIL() << o.error_text;
    GTEST_SKIP() << o.error_text;
  }
  EXPECT_EQ(o.error_text,
            e2e::canary_text("victim") + "\npid 1 exited with status 127\n");
  EXPECT_TRUE(e2e::exited_with(o, 127));
}

INSTANTIATE_TEST_SUITE_P(Linkages, FirstOfAPidNamespace,
                         testing::ValuesIn(every_linkage),
                         e2e::linkage_test_name);

} // namespace
