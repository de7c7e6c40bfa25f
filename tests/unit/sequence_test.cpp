// The exact calls each entry point makes into the C library, in order.

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <tavrin/ssp.h>

#include "recording_libc.h"

const char *__tavrin_progname = "";

namespace {

using Trace = std::vector<std::string>;

// Runs an entry point in a child against the recording layer and returns
// the calls it made. The recorded _exit ends the child with status 0; any
// other end means the entry point went somewhere it must not.
Trace trace_of(const std::function<void()> &entry) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    recording::trace_fd = fds[1];
    entry();
    _exit(2); // the entry point returned
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status;
  Trace trace;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos;
       at = end + 1)
    trace.push_back(text.substr(at, end - at));
  return trace;
}

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

// The lockdown, the report of the three pieces and the kill, call by call.
Trace expected_trace(const std::string &first, const std::string &second,
                     const std::string &third) {
  Trace t = {
      "sigfillset(#1)",
      "sigdelset(#1, 6)",
      "sigprocmask(SIG_BLOCK, #1 all but 6, NULL)",
      "memset(#2, 0, sizeof(struct sigaction))",
      "sigfillset(#2.sa_mask)",
      "sigaction(6, #2 {SIG_DFL, flags 0, mask full, rest zero}, NULL)",
  };
  for (const std::string &piece : {first, second, third}) {
    std::string length = std::to_string(piece.size());
    t.push_back("strlen(" + quoted(piece) + ") = " + length);
    t.push_back("write(2, " + quoted(piece) + ", " + length + ")");
  }
  t.push_back("write(2, \"()\\n\", 3)");
  t.push_back("openlog(\"ssp\", 3, 8)");
  t.push_back("syslog(6, \"%s%s%s()\", " + quoted(first) + ", " +
              quoted(second) + ", " + quoted(third) + ")");
  t.push_back("closelog()");
  t.push_back("getpid() = 4242");
  t.push_back("gettid() = 4243");
  t.push_back("tgkill(4242, 4243, 6)");
  t.push_back("getpid() = 4242");
  t.push_back("kill(4242, 6)");
  t.push_back("poll(NULL, 0, 100)");
  t.push_back("_exit(127)");
  return t;
}

struct CanaryCase {
  const char *label;
  const char *progname;
};

class CanaryEntry : public testing::TestWithParam<CanaryCase> {};

TEST_P(CanaryEntry, LocksDownReportsAndKillsInOrder) {
  const char *name = GetParam().progname;
  Trace trace = trace_of([name] {
    __tavrin_progname = name;
    __stack_chk_fail();
  });
  EXPECT_EQ(trace,
            expected_trace("stack smashing detected: ", name, " terminated"));
}

// An empty name still costs a write of length 0; a '%' is only an argument.
INSTANTIATE_TEST_SUITE_P(
    ProgramNames, CanaryEntry,
    testing::Values(CanaryCase{"Path", "./prog"}, CanaryCase{"Empty", ""},
                    CanaryCase{"PerCentSigns", "%s%n%x%%"}),
    [](const testing::TestParamInfo<CanaryCase> &info) {
      return info.param.label;
    });

struct LegacyCase {
  const char *label;
  const char *progname;
  const char *function_name;
  int ignored;
};

class LegacyEntry : public testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyEntry, NamesProgramThenFunction) {
  LegacyCase c = GetParam();
  Trace trace = trace_of([c] {
    __tavrin_progname = c.progname;
    __stack_smash_handler(c.function_name, c.ignored);
  });
  EXPECT_EQ(trace,
            expected_trace(c.progname, ": stack smashing attack in function ",
                           c.function_name));
}

// The integer argument changes nothing, whatever its value.
INSTANTIATE_TEST_SUITE_P(
    Arguments, LegacyEntry,
    testing::Values(LegacyCase{"Zero", "./prog", "frobnicate", 0},
                    LegacyCase{"MinusOne", "./prog", "frobnicate", -1},
                    LegacyCase{"IntMax", "./prog", "frobnicate", INT_MAX},
                    LegacyCase{"IntMin", "./prog", "frobnicate", INT_MIN},
                    LegacyCase{"EmptyNames", "", "", 0},
                    LegacyCase{"PerCentSigns", "a%sb", "f%n", 1}),
    [](const testing::TestParamInfo<LegacyCase> &info) {
      return info.param.label;
    });

TEST(ProgramName, IsReadAfterTheLockdown) {
  Trace trace = trace_of([] {
    __tavrin_progname = "early";
    recording::progname_set_by_sigprocmask = "late";
    __stack_chk_fail();
  });
  EXPECT_EQ(trace,
            expected_trace("stack smashing detected: ", "late", " terminated"));
}

} // namespace
