// The log path in a damaged or stuck process: it waits for a busy logger
// only so long, never takes a lock the program may hold, never touches the
// heap, and whatever the logger and the console do, the process ends.

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::Linkage;
using tavrin::probe::Console;
using tavrin::probe::Logger;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

// The bounded wait is about 50 ms; a run that waits for ever would end by
// the sandbox's timeout instead. This is the bound with a margin for a
// loaded machine and an emulator's start, not a measure of speed.
constexpr long long bounded_ms = 2000;

class FailsafeLog : public testing::TestWithParam<Linkage> {
protected:
  Outcome run(const std::vector<std::string> &argv, Options options = {}) {
    options.timeout_ms = 20000;
    return e2e::run_victim(GetParam(), argv, options);
  }
};

TEST_P(FailsafeLog, StalledLoggerGivesUpToTheConsoleWithinTheBound) {
  Options options;
  options.logger = Logger::stalled;
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
  EXPECT_EQ(o.records, std::vector<std::string>{});
  EXPECT_EQ(o.console, e2e::console_of(o.pid, text));
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_LT(o.elapsed_ms, bounded_ms);
}

long long median(std::vector<long long> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The wait for a stalled logger is about 50 ms and blocks: every run waits
// at least 50 ms, the median no more than 100 ms longer than a run with a
// logger that reads, and the wait spends at most half the time it adds on
// the CPU (a wait that spins on a non-blocking socket would spend all of
// it). Each is measured beside a run with a logger that reads, so that what
// both spend cancels out: on the emulated board a run takes over 100 ms of
// CPU time, and that moves with the host's load.
TEST_P(FailsafeLog, StalledLoggerWaitLastsItsTimeAndBlocks) {
  constexpr int runs = 25;
  std::vector<long long> stalled_ms, live_ms, stalled_cpu_us, live_cpu_us;
  for (int i = 0; i < runs; ++i) {
    Options stalled;
    stalled.logger = Logger::stalled;
    Outcome o = run({"victim", "smash"}, stalled);
    REQUIRE_SANDBOX(o);
    EXPECT_GE(o.elapsed_ms, 50) << "run " << i;
    EXPECT_TRUE(e2e::killed_by_sigabrt(o)) << "run " << i;
    stalled_ms.push_back(o.elapsed_ms);
    stalled_cpu_us.push_back(o.cpu_us);
    Outcome live = run({"victim", "smash"});
    EXPECT_EQ(live.records.size(), 1u) << "run " << i;
    live_ms.push_back(live.elapsed_ms);
    live_cpu_us.push_back(live.cpu_us);
  }
  long long added_ms = median(stalled_ms) - median(live_ms);
  EXPECT_LE(added_ms, 100);
  EXPECT_LE(median(stalled_cpu_us) - median(live_cpu_us), added_ms * 1000 / 2)
      << "the wait added " << added_ms << " ms";
}

// A record far larger than the socket's buffer goes to a stream logger
// that reads late in several sends: exactly one record, byte for byte, with
// its one NUL.
TEST_P(FailsafeLog, StreamLoggerTakesARecordLargerThanItsBufferWhole) {
  Options options;
  options.logger = Logger::stream_held;
  Outcome o = run({"victim", "legacy-long", "1048576"}, options);
  REQUIRE_SANDBOX(o);
  std::string name = e2e::long_function_name(1 << 20);
  std::string text = e2e::legacy_text("victim", name);
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_TRUE(o.records[0] == e2e::record_of(o.pid, text))
      << "a record of " << o.records[0].size() << " bytes";
  EXPECT_EQ(o.log_faults, std::vector<std::string>{});
  EXPECT_EQ(o.console, "");
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

// A stream logger that has stopped accepting: connect waits on its full
// listen queue, bounded like a send.
TEST_P(FailsafeLog, StreamLoggerThatNeverAcceptsIsGivenUpWithinTheBound) {
  Options options;
  options.logger = Logger::stream_backlog_full;
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
  EXPECT_EQ(o.console, e2e::console_of(o.pid, e2e::canary_text("victim")));
  EXPECT_LT(o.elapsed_ms, bounded_ms);
}

// The victim's record filed, or put on the console only once the handler
// had waited its whole bound.
testing::AssertionResult filed_or_shown_after_the_wait(const Outcome &o) {
  std::string text = e2e::canary_text("victim");
  if (o.records == e2e::only_record(o, text))
    return testing::AssertionSuccess();
  if (o.records.empty() && o.console == e2e::console_of(o.pid, text) &&
      o.elapsed_ms >= 50)
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << o.records.size() << " records; console: " << o.console << "; "
         << o.elapsed_ms << " ms";
}

// A logger that reads one record a millisecond while others keep its queue
// full: the record waits its turn, up to the whole bound, before it goes
// to the console.
TEST_P(FailsafeLog, BusyLoggerGetsTheRecordOrTheWholeWait) {
  constexpr int runs = 10;
  Options options;
  options.logger = Logger::slow;
  options.flooders = 4;
  for (int i = 0; i < runs; ++i) {
    Outcome o = run({"victim", "smash"}, options);
    REQUIRE_SANDBOX(o);
    EXPECT_TRUE(e2e::killed_by_sigabrt(o)) << "run " << i;
    // How often the console gets it under flooding, on a machine too
    // loaded to give the logger its turn, is bench/delivery.sh's figure.
    EXPECT_TRUE(filed_or_shown_after_the_wait(o)) << "run " << i;
  }
}

// The process stopped (SIGSTOP, then SIGCONT 5 ms later) while its report
// waits for a busy logger: the interrupted send is tried again within the
// wait, and the record is filed.
TEST_P(FailsafeLog, StopDuringTheWaitFilesTheRecordOrWaitsItsWholeBound) {
  Options options;
  options.logger = Logger::slow;
  options.flooders = 4;
  // Some runs find room at once and never wait: up to 30 runs, until three
  // were stopped in their wait.
  int stopped = 0;
  for (int i = 0; i < 30 && stopped < 3; ++i) {
    Outcome o = run({"victim", "stopped-during-wait"}, options);
    REQUIRE_SANDBOX(o);
    if (o.error_text.find("[the report stopped in its wait]") ==
        std::string::npos)
      continue; // the logger took the record before the wait
    ++stopped;
    // Where a loaded machine let the stop outlast the wait, the console: an
    // interrupted send given up at once would put it there sooner.
    EXPECT_TRUE(filed_or_shown_after_the_wait(o)) << "run " << i;
    EXPECT_TRUE(e2e::killed_by_sigabrt(o)) << "run " << i;
  }
  EXPECT_GT(stopped, 0) << "no run was stopped in its wait";
}

// A stream logger that never accepts, and a process stopped and continued
// again and again for longer than the run may take: each interrupted
// connect is made again only within the wait, which the clock bounds
// through the stops, so the line goes to the console and the end comes.
TEST_P(FailsafeLog, StopsAgainAndAgainNeverHoldTheConnectForEver) {
  Options options;
  options.logger = Logger::stream_backlog_full;
  options.timeout_ms = 10000;
  Outcome o = run({"victim", "stopped-again-and-again"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_NE(o.error_text.find("[the report stopped in its wait]"),
            std::string::npos)
      << "the report was never stopped in its wait";
  EXPECT_FALSE(o.timed_out) << o.error_text;
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

struct ConsoleCase {
  const char *label;
  Console console;
};

class UnusableConsole
    : public testing::TestWithParam<std::tuple<Linkage, ConsoleCase>> {};

// No logger, and a console that would block or is not there: the line on
// standard error stands alone, and the process still ends by SIGABRT.
TEST_P(UnusableConsole, LeavesTheLineOnStandardErrorAndStillAborts) {
  auto [linkage, console] = GetParam();
  Options options;
  options.logger = Logger::none;
  options.console = console.console;
  options.timeout_ms = 20000;
  Outcome o = e2e::run_victim(linkage, {"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.error_text, e2e::canary_text("victim") + "\n");
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
  EXPECT_LT(o.elapsed_ms, bounded_ms);
}

const ConsoleCase console_cases[] = {
    {"FullFifo", Console::fifo_full},
    {"FifoWithoutReader", Console::fifo_no_reader},
    {"Absent", Console::absent},
};

INSTANTIATE_TEST_SUITE_P(
    Consoles, UnusableConsole,
    testing::Combine(testing::Values(Linkage::static_archive,
                                     Linkage::shared_library, Linkage::preload),
                     testing::ValuesIn(console_cases)),
    e2e::linkage_case_name);

// The sandbox's own stream reader: bytes that end with the connection and
// not with a NUL are a fault of the sender, never a record.
TEST(StreamReader, TakesNoRecordThatEndsWithoutItsNul) {
  Options options;
  options.logger = Logger::stream;
  Outcome o =
      e2e::run_victim(Linkage::static_archive,
                      {"victim", "unterminated-stream-record"}, options);
  REQUIRE_SANDBOX(o);
  EXPECT_TRUE(e2e::exited_with(o, 0));
  EXPECT_EQ(o.records, std::vector<std::string>{});
  ASSERT_EQ(o.log_faults.size(), 1u);
  EXPECT_NE(o.log_faults[0].find("<14>victim: cut short"), std::string::npos)
      << o.log_faults[0];
}

TEST_P(FailsafeLog, StreamLoggerReceivesTheWholeRecord) {
  Options options;
  options.logger = Logger::stream;
  Outcome o = run({"victim", "legacy", "frobnicate"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::legacy_text("victim", "frobnicate");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_EQ(o.console, "");
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

// The program's own syslog holds the C library's lock, and may be blocked
// in its send, when the timer's handler finds the damage.
TEST_P(FailsafeLog, DamageFoundWhileTheProgramIsInSyslogStillEndsAndLogs) {
  for (int run_number = 0; run_number < 5; ++run_number) {
    Outcome o = run({"victim", "during-syslog"});
    REQUIRE_SANDBOX(o);
    ASSERT_TRUE(e2e::killed_by_sigabrt(o))
        << "run " << run_number << ": " << tavrin::probe::describe_end(o);
    std::string text = e2e::canary_text("victim");
    long logged = std::count(o.records.begin(), o.records.end(),
                             e2e::record_of(o.pid, text));
    bool on_console = o.console == e2e::console_of(o.pid, text);
    EXPECT_EQ(logged + (on_console ? 1 : 0), 1) << "run " << run_number;
  }
}

// Once armed, the program's malloc, calloc, realloc and free end it with
// status 99: the failure path must get to SIGABRT without any of them.
TEST_P(FailsafeLog, FailurePathNeverUsesTheHeap) {
  Outcome o = run({"victim", "poisoned-heap"});
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_EQ(o.error_text, text + "\n");
  EXPECT_EQ(o.records, e2e::only_record(o, text));
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(Linkages, FailsafeLog,
                         testing::Values(Linkage::static_archive,
                                         Linkage::shared_library,
                                         Linkage::preload),
                         e2e::linkage_test_name);

} // namespace
