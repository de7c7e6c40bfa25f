// The log path in a damaged or stuck process: it must never wait for the
// logger, never take a lock the program may hold, never touch the heap.

#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::Linkage;
using tavrin::probe::Logger;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

class FailsafeLog : public testing::TestWithParam<Linkage> {
protected:
  Outcome run(const std::vector<std::string> &argv, Options options = {}) {
    options.timeout_ms = 20000;
    return e2e::run_victim(GetParam(), argv, options);
  }
};

TEST_P(FailsafeLog, FullLoggerQueueSendsTheTextToTheConsoleWithoutWaiting) {
  Options options;
  options.logger = Logger::stalled;
  Outcome o = run({"victim", "smash"}, options);
  REQUIRE_SANDBOX(o);
  std::string text = e2e::canary_text("victim");
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
  EXPECT_EQ(o.records, std::vector<std::string>{});
  EXPECT_EQ(o.console, e2e::console_of(o.pid, text));
  EXPECT_EQ(o.error_text, text + "\n");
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
                         [](const testing::TestParamInfo<Linkage> &info) {
                           return e2e::linkage_name(info.param);
                         });

} // namespace
