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
using recording::ErrorOutput;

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

// The lockdown, the report of the three pieces and the kill, call by call,
// for a standard error that is a file and a SIGABRT the caller left open.
Trace expected_trace(const std::string &first, const std::string &second,
                     const std::string &third) {
  Trace t = {
      "sigfillset(#1)",
      "sigdelset(#1, 6)",
      "sigprocmask(SIG_BLOCK, #1 all but 6, #1)",
      "sigismember(#1, 6) = 0",
      "memset(#2, 0, sizeof(struct sigaction))",
      "sigfillset(#2.sa_mask)",
      "sigaction(6, #2 {SIG_DFL, flags 0, mask full, rest zero}, NULL)",
      "lseek(2, 0, SEEK_CUR) = 0",
      "prctl(PR_GET_SECCOMP, 0) = 0",
  };
  for (const std::string &piece : {first, second, third}) {
    std::string length = std::to_string(piece.size());
    t.push_back("strlen(" + quoted(piece) + ") = " + length);
    t.push_back("write(2, " + quoted(piece) + ", " + length + ")");
  }
  t.push_back("write(2, \"()\\n\", 3)");
  t.push_back("openlog(\"ssp\", 3, 8)");
  t.push_back("getpid() = 4242");
  t.push_back("syslog_known(4242, unfiltered, 6, \"%s%s%s()\", " +
              quoted(first) + ", " + quoted(second) + ", " + quoted(third) +
              ")");
  t.push_back("gettid() = 4243");
  t.push_back("tgkill(4242, 4243, 6)");
  t.push_back("getpid() = 4242");
  t.push_back("kill(4242, 6)");
  t.push_back("poll(NULL, 0, 100)");
  t.push_back("_exit(127)");
  return t;
}

// The calls of a trace from its first that starts with 'from' up to, not
// including, its first that starts with 'to'.
Trace between(const Trace &trace, const std::string &from,
              const std::string &to) {
  Trace part;
  bool in = false;
  for (const std::string &call : trace) {
    if (!in && call.rfind(from, 0) == 0)
      in = true;
    else if (in && call.rfind(to, 0) == 0)
      break;
    if (in)
      part.push_back(call);
  }
  return part;
}

// What the recording layer answers for, set in the child that makes the
// calls.
struct Platform {
  recording::ErrorOutput error_output = recording::ErrorOutput::file;
  bool error_output_stalled = false;
  int seccomp_mode = 0;
  bool abort_blocked_before = false;
};

Trace canary_trace(const char *name, Platform platform = {}) {
  return trace_of([name, platform] {
    recording::error_output = platform.error_output;
    recording::error_output_stalled = platform.error_output_stalled;
    recording::seccomp_mode = platform.seccomp_mode;
    recording::abort_blocked_before = platform.abort_blocked_before;
    __tavrin_progname = name;
    __stack_chk_fail();
  });
}

struct CanaryCase {
  const char *label;
  const char *progname;
};

class CanaryEntry : public testing::TestWithParam<CanaryCase> {};

TEST_P(CanaryEntry, LocksDownReportsAndKillsInOrder) {
  const char *name = GetParam().progname;
  Trace trace = canary_trace(name);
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

// A pipe or terminal is written through a description of its own, which
// does not wait; the line's bytes and its four writes are as for a file.
TEST(StandardError, StreamIsWrittenThroughADescriptionOfItsOwn) {
  Trace trace = canary_trace("./prog", {ErrorOutput::pipe});
  EXPECT_EQ(
      between(trace, "lseek", "openlog"),
      (Trace{"lseek(2, 0, SEEK_CUR) = -ESPIPE", "prctl(PR_GET_SECCOMP, 0) = 0",
             "open(\"/proc/self/fd/2\", "
             "O_WRONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC) = 5",
             "strlen(\"stack smashing detected: \") = 25",
             "write(5, \"stack smashing detected: \", 25)",
             "strlen(\"./prog\") = 6", "write(5, \"./prog\", 6)",
             "strlen(\" terminated\") = 11", "write(5, \" terminated\", 11)",
             "write(5, \"()\\n\", 3)"}));
}

// Where the sandbox will not say whether standard error is a stream, it is
// taken for one: a description of its own, which does not wait.
TEST(StandardError, ThatASandboxWillNotDescribeIsTakenForAStream) {
  Trace trace = canary_trace("./prog", {ErrorOutput::hidden});
  Trace part = between(trace, "lseek", "strlen");
  EXPECT_EQ(part, (Trace{"lseek(2, 0, SEEK_CUR) = -EPERM",
                         "prctl(PR_GET_SECCOMP, 0) = 0",
                         "open(\"/proc/self/fd/2\", "
                         "O_WRONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC) = 5"}));
}

// A socket cannot be opened again: its four pieces are sends that do not
// wait.
TEST(StandardError, SocketGetsSendsThatDoNotWait) {
  Trace trace = canary_trace("./prog", {ErrorOutput::socket});
  Trace sends;
  for (const std::string &call : between(trace, "strlen", "openlog"))
    if (call.rfind("strlen", 0) != 0)
      sends.push_back(call);
  EXPECT_EQ(sends,
            (Trace{"send(2, \"stack smashing detected: \", 25, "
                   "MSG_DONTWAIT|MSG_NOSIGNAL)",
                   "send(2, \"./prog\", 6, MSG_DONTWAIT|MSG_NOSIGNAL)",
                   "send(2, \" terminated\", 11, MSG_DONTWAIT|MSG_NOSIGNAL)",
                   "send(2, \"()\\n\", 3, MSG_DONTWAIT|MSG_NOSIGNAL)"}));
}

// Standard error that takes nothing costs the line at most its bound, from
// the first write that would wait; then the record follows at once.
TEST(StandardError, ThatTakesNothingIsGivenUpAfterItsBound) {
  Trace trace = canary_trace("./prog", {ErrorOutput::pipe, true});
  EXPECT_EQ(between(trace, "write", "openlog"),
            (Trace{"write(5, \"stack smashing detected: \", 25) = -EAGAIN",
                   "clock_gettime(CLOCK_MONOTONIC) = 0 ms",
                   "poll({5, POLLOUT}, 1, 50)", "strlen(\"./prog\") = 6",
                   "strlen(\" terminated\") = 11"}));
}

// Where standard error cannot be opened again (no /proc), each write first
// waits, within the same bound, until it can take something.
TEST(StandardError, WithoutADescriptionOfItsOwnEachWriteWaitsFirst) {
  Trace trace = canary_trace("./prog", {ErrorOutput::no_proc});
  Trace part = between(trace, "open(", "openlog");
  EXPECT_EQ(part, (Trace{"open(\"/proc/self/fd/2\", "
                         "O_WRONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC) = -ENOENT",
                         "strlen(\"stack smashing detected: \") = 25",
                         "poll({2, POLLOUT}, 1, 0)",
                         "clock_gettime(CLOCK_MONOTONIC) = 0 ms",
                         "poll({2, POLLOUT}, 1, 50)", "strlen(\"./prog\") = 6",
                         "strlen(\" terminated\") = 11"}));
}

// Under a seccomp filter no description is opened (the filter could end
// this thread there): the writes go to descriptor 2, each once it can take
// something.
TEST(StandardError, UnderASeccompFilterIsNotOpenedAgain) {
  Trace trace = canary_trace("./prog", {ErrorOutput::pipe, false, 2});
  Trace part = between(trace, "lseek", "strlen(\"./prog");
  EXPECT_EQ(part, (Trace{"lseek(2, 0, SEEK_CUR) = -ESPIPE",
                         "prctl(PR_GET_SECCOMP, 0) = 2",
                         "strlen(\"stack smashing detected: \") = 25",
                         "poll({2, POLLOUT}, 1, 0)",
                         "clock_gettime(CLOCK_MONOTONIC) = 0 ms",
                         "poll({2, POLLOUT}, 1, 50)"}));
}

// The pid and the filter's answer are asked once up to the signal: the
// record gets both as the handler found them, whatever standard error is.
TEST(LogRecord, IsGivenThePidAndTheFilterTheHandlerFound) {
  for (ErrorOutput output : {ErrorOutput::file, ErrorOutput::pipe}) {
    Trace trace = canary_trace("./prog", {output, false, 2});
    int pids = 0, filters = 0;
    for (const std::string &call : between(trace, "sigfillset", "tgkill")) {
      pids += call.rfind("getpid", 0) == 0;
      filters += call.rfind("prctl(PR_GET_SECCOMP", 0) == 0;
    }
    EXPECT_EQ(pids, 1);
    EXPECT_EQ(filters, 1);
    EXPECT_EQ(between(trace, "syslog", "gettid"),
              (Trace{"syslog_known(4242, filtered, 6, \"%s%s%s()\", "
                     "\"stack smashing detected: \", \"./prog\", "
                     "\" terminated\")"}));
  }
}

// A SIGABRT the caller blocked stays blocked through the report, then is
// unblocked on this thread alone, right before the signal to it.
TEST(AbortPath, SigabrtBlockedBeforeIsUnblockedRightBeforeTheKill) {
  Trace trace = canary_trace("./prog", {ErrorOutput::file, false, 0, true});
  Trace after_the_record = between(trace, "syslog_known", "gettid");
  after_the_record.erase(after_the_record.begin());
  EXPECT_EQ(after_the_record,
            (Trace{"sigfillset(#3)", "sigdelset(#3, 6)",
                   "sigprocmask(SIG_SETMASK, #3 all but 6, NULL)"}));
  EXPECT_EQ(trace.back(), "_exit(127)");
}

} // namespace
