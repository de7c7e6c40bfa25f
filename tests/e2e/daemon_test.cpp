// The loggers users run, as the program's /dev/log: rsyslogd, syslog-ng
// (datagram and stream sources) and systemd-journald, each started for the
// run in namespaces of its own, and what each filed read back: facility
// user, level info, tag ssp, the program's pid, the exact text.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

using e2e::Linkage;
using tavrin::probe::Logger;
using tavrin::probe::Options;
using tavrin::probe::Outcome;

const e2e::LoggerCase daemons[] = {
    {"Rsyslog", Logger::rsyslog},
    {"SyslogNgDatagram", Logger::syslog_ng_dgram},
    {"SyslogNgStream", Logger::syslog_ng_stream},
    {"Journald", Logger::journald},
};

struct Entry {
  const char *label;
  std::vector<std::string> argv;
  std::string text;
};

const Entry entries[] = {
    {"Canary", {"victim", "smash"}, e2e::canary_text("victim")},
    {"Legacy",
     {"victim", "legacy", "frobnicate", "7"},
     e2e::legacy_text("victim", "frobnicate")},
};

void PrintTo(const Entry &e, std::ostream *out) { *out << e.label; }

constexpr Linkage every_linkage[] = {Linkage::static_archive,
                                     Linkage::shared_library, Linkage::preload};

Options with(Logger logger) {
  Options options;
  options.logger = logger;
  options.timeout_ms = 20000;
  return options;
}

class RealDaemons : public testing::TestWithParam<
                        std::tuple<e2e::LoggerCase, Entry, Linkage>> {};

TEST_P(RealDaemons, FileExactlyTheOneRecord) {
  auto [daemon, entry, linkage] = GetParam();
  Outcome o = e2e::run_victim(linkage, entry.argv, with(daemon.logger));
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.records, e2e::only_record(o, entry.text));
  EXPECT_EQ(o.console, "");
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, RealDaemons,
    testing::Combine(testing::ValuesIn(daemons), testing::ValuesIn(entries),
                     testing::ValuesIn(every_linkage)),
    [](const testing::TestParamInfo<std::tuple<e2e::LoggerCase, Entry, Linkage>>
           &info) {
      return std::string(std::get<0>(info.param).label) +
             std::get<1>(info.param).label +
             e2e::linkage_name(std::get<2>(info.param));
    });

class DaemonHostileNames : public testing::TestWithParam<
                               std::tuple<e2e::LoggerCase, e2e::HostileName>> {
};

// What a daemon files is one record of ours, whatever the name: no line of
// it parsed as a record of another facility, tag or program.
TEST_P(DaemonHostileNames, FileOneRecordWithTheStoredName) {
  auto [daemon, name] = GetParam();
  Outcome o = e2e::run_victim(Linkage::static_archive, {name.argv0, "smash"},
                              with(daemon.logger));
  REQUIRE_SANDBOX(o);
  EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text(name.stored)));
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

INSTANTIATE_TEST_SUITE_P(
    Daemons, DaemonHostileNames,
    testing::Combine(testing::ValuesIn(daemons),
                     testing::ValuesIn(e2e::hostile_names)),
    [](const testing::TestParamInfo<
        std::tuple<e2e::LoggerCase, e2e::HostileName>> &info) {
      return std::string(std::get<0>(info.param).label) +
             std::get<1>(info.param).label;
    });

// rsyslogd with its socket kept full by other senders: each run's record
// waits its turn and is filed, none goes to the console.
// A record far larger than the socket's buffer reaches syslog-ng's stream
// source in several sends and is filed whole, once (its log-msg-size is
// raised above the record for the run).
TEST(SyslogNgStream, FilesARecordLargerThanTheSocketBufferWhole) {
  Outcome o = e2e::run_victim(Linkage::static_archive,
                              {"victim", "legacy-long", "1048576"},
                              with(Logger::syslog_ng_stream));
  REQUIRE_SANDBOX(o);
  std::string text =
      e2e::legacy_text("victim", e2e::long_function_name(1 << 20));
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_TRUE(o.records[0] == e2e::record_of(o.pid, text))
      << "a record of " << o.records[0].size() << " bytes";
  EXPECT_TRUE(e2e::killed_by_sigabrt(o));
}

TEST(BusyRsyslog, FilesEveryRecordWhileFlooded) {
  constexpr int runs = 10;
  Options options = with(Logger::rsyslog);
  options.flooders = 8;
  for (int i = 0; i < runs; ++i) {
    Outcome o =
        e2e::run_victim(Linkage::static_archive, {"victim", "smash"}, options);
    REQUIRE_SANDBOX(o);
    EXPECT_EQ(o.records, e2e::only_record(o, e2e::canary_text("victim")))
        << "run " << i << "; console: " << o.console;
    EXPECT_TRUE(e2e::killed_by_sigabrt(o)) << "run " << i;
  }
}

} // namespace
