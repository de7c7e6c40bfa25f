// The exact calls each entry point makes into the C library, in order.

#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <errno.h>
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
      "rt_sigprocmask(SIG_BLOCK, all but 6, #1)",
      "rt_sigaction(6, {SIG_DFL, flags 0, no restorer, mask full})",
      "fstat64(2) = S_IFREG",
      "prctl(PR_GET_SECCOMP, 0) = 0",
  };
  // Each piece as the trace shows it (the trailer's line feed escaped),
  // and its length.
  const std::pair<std::string, size_t> pieces[] = {{first, first.size()},
                                                   {second, second.size()},
                                                   {third, third.size()},
                                                   {"()\\n", 3}};
  for (const auto &[shown, size] : pieces) {
    std::string length = std::to_string(size);
    t.push_back("strlen(" + quoted(shown) + ") = " + length);
    t.push_back("write(2, " + quoted(shown) + ", " + length + ")");
  }
  t.push_back("openlog(\"ssp\", 3, 8)");
  t.push_back("getpid() = 4242");
  t.push_back("syslog_known(4242, unfiltered, 6, \"%s%s%s()\", " +
              quoted(first) + ", " + quoted(second) + ", " + quoted(third) +
              ")");
  t.push_back("closelog()");
  t.push_back("gettid() = 4243");
  t.push_back("tgkill(4242, 4243, 6)");
  t.push_back("gettid() = 4243");
  t.push_back("tkill(4243, 6)");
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
  pid_t pid_answer = recording::fake_pid;
  pid_t tid_answer = recording::fake_tid;
  int tgkill_result = 0;
  int seccomp_call_result = -EFAULT;
  size_t error_output_bite = 0;
  bool error_output_seems_ready = false;
};

Trace canary_trace(const char *name, Platform platform = {}) {
  return trace_of([name, platform] {
    recording::error_output = platform.error_output;
    recording::error_output_stalled = platform.error_output_stalled;
    recording::seccomp_mode = platform.seccomp_mode;
    recording::abort_blocked_before = platform.abort_blocked_before;
    recording::pid_answer = platform.pid_answer;
    recording::tid_answer = platform.tid_answer;
    recording::tgkill_result = platform.tgkill_result;
    recording::seccomp_call_result = platform.seccomp_call_result;
    recording::error_output_bite = platform.error_output_bite;
    recording::error_output_seems_ready = platform.error_output_seems_ready;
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

// A pipe takes writes that do not wait, on the description the process
// shares, whose flags stay as they are: nothing is opened or closed, and
// the line's bytes and its four writes are as for a file.
TEST(StandardError, PipeTakesWritesThatDoNotWait) {
  Trace trace = canary_trace("./prog", {ErrorOutput::pipe});
  EXPECT_EQ(between(trace, "fstat64", "openlog"),
            (Trace{"fstat64(2) = S_IFIFO", "prctl(PR_GET_SECCOMP, 0) = 0",
                   "strlen(\"stack smashing detected: \") = 25",
                   "pwritev2(2, \"stack smashing detected: \", 25, 1, -1, "
                   "RWF_NOWAIT)",
                   "strlen(\"./prog\") = 6",
                   "pwritev2(2, \"./prog\", 6, 1, -1, RWF_NOWAIT)",
                   "strlen(\" terminated\") = 11",
                   "pwritev2(2, \" terminated\", 11, 1, -1, RWF_NOWAIT)",
                   "strlen(\"()\\n\") = 3",
                   "pwritev2(2, \"()\\n\", 3, 1, -1, RWF_NOWAIT)"}));
}

// A terminal, or a pipe of a kernel that will not write so, is written
// through a description of its own, which does not wait, closed before
// the record needs a descriptor.
TEST(StandardError, TerminalIsWrittenThroughADescriptionOfItsOwn) {
  Trace trace = canary_trace("./prog", {ErrorOutput::terminal});
  EXPECT_EQ(
      between(trace, "fstat64", "openlog"),
      (Trace{"fstat64(2) = S_IFCHR", "prctl(PR_GET_SECCOMP, 0) = 0",
             "strlen(\"stack smashing detected: \") = 25",
             "pwritev2(2, \"stack smashing detected: \", 25, 1, -1, "
             "RWF_NOWAIT) = -EOPNOTSUPP",
             "open(\"/proc/self/fd/2\", "
             "O_WRONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC) = 5",
             "write(5, \"stack smashing detected: \", 25)",
             "strlen(\"./prog\") = 6", "write(5, \"./prog\", 6)",
             "strlen(\" terminated\") = 11", "write(5, \" terminated\", 11)",
             "strlen(\"()\\n\") = 3", "write(5, \"()\\n\", 3)", "close(5)"}));
}

// Where the sandbox will not say whether standard error is a stream, it is
// taken for one: writes that do not wait.
TEST(StandardError, ThatASandboxWillNotDescribeIsTakenForAStream) {
  Trace trace = canary_trace("./prog", {ErrorOutput::hidden});
  Trace part = between(trace, "fstat64", "strlen(\"./prog");
  EXPECT_EQ(part, (Trace{"fstat64(2) = -EPERM", "prctl(PR_GET_SECCOMP, 0) = 0",
                         "strlen(\"stack smashing detected: \") = 25",
                         "pwritev2(2, \"stack smashing detected: \", 25, 1, "
                         "-1, RWF_NOWAIT)"}));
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
  for (ErrorOutput output : {ErrorOutput::pipe, ErrorOutput::terminal}) {
    Trace trace = canary_trace("./prog", {output, true});
    bool own = output == ErrorOutput::terminal;
    std::string fd = own ? "5" : "2";
    Trace expected = {(own ? "write(5, " : "pwritev2(2, ") +
                          std::string("\"stack smashing detected: \", 25") +
                          (own ? ")" : ", 1, -1, RWF_NOWAIT)") + " = -EAGAIN",
                      "ppoll({" + fd + ", POLLOUT}, 1, 50 ms left)",
                      "strlen(\"./prog\") = 6", "strlen(\" terminated\") = 11",
                      "strlen(\"()\\n\") = 3"};
    if (own)
      expected.push_back("close(5)");
    Trace part = between(trace, own ? "write" : "pwritev2", "openlog");
    EXPECT_EQ(part, expected);
  }
}

// Where standard error cannot be opened again (no /proc), each write first
// waits, within the same bound, until it can take something.
TEST(StandardError, WithoutADescriptionOfItsOwnEachWriteWaitsFirst) {
  Trace trace = canary_trace("./prog", {ErrorOutput::no_proc});
  Trace part = between(trace, "open(", "openlog");
  EXPECT_EQ(
      part,
      (Trace{"open(\"/proc/self/fd/2\", "
             "O_WRONLY|O_NONBLOCK|O_NOCTTY|O_CLOEXEC) = -ENOENT",
             "ppoll({2, POLLOUT}, 1, 50 ms left)", "strlen(\"./prog\") = 6",
             "strlen(\" terminated\") = 11", "strlen(\"()\\n\") = 3"}));
}

// Under a seccomp filter no description is opened (the filter could end
// this thread there): a terminal's writes go to descriptor 2, each once it
// can take something; a pipe's do not wait, as without a filter.
TEST(StandardError, UnderASeccompFilterIsNotOpenedAgain) {
  Trace trace = canary_trace("./prog", {ErrorOutput::terminal, false, 2});
  Trace part = between(trace, "fstat64", "strlen(\"./prog");
  EXPECT_EQ(part, (Trace{"fstat64(2) = S_IFCHR", "prctl(PR_GET_SECCOMP, 0) = 2",
                         "strlen(\"stack smashing detected: \") = 25",
                         "pwritev2(2, \"stack smashing detected: \", 25, 1, "
                         "-1, RWF_NOWAIT) = -EOPNOTSUPP",
                         "ppoll({2, POLLOUT}, 1, 50 ms left)"}));
  trace = canary_trace("./prog", {ErrorOutput::pipe, false, 2});
  for (const std::string &call : trace)
    EXPECT_EQ(call.rfind("open(", 0), std::string::npos) << call;
}

// The pid and the filter's answer are asked once up to the signal: the
// record gets both as the handler found them, whatever standard error is.
TEST(LogRecord, IsGivenThePidAndTheFilterTheHandlerFound) {
  for (ErrorOutput output : {ErrorOutput::file, ErrorOutput::pipe}) {
    Trace trace = canary_trace("./prog", {output, false, 2});
    int pids = 0, filters = 0;
    for (const std::string &call : between(trace, "rt_sigprocmask", "tgkill")) {
      pids += call.rfind("getpid", 0) == 0;
      filters += call.rfind("prctl(PR_GET_SECCOMP", 0) == 0;
    }
    EXPECT_EQ(pids, 1);
    EXPECT_EQ(filters, 1);
    EXPECT_EQ(between(trace, "syslog", "closelog"),
              (Trace{"syslog_known(4242, filtered, 6, \"%s%s%s()\", "
                     "\"stack smashing detected: \", \"./prog\", "
                     "\" terminated\")"}));
  }
}

// A SIGABRT the caller blocked stays blocked through the report, then is
// unblocked on this thread alone, right before the signal to it.
TEST(AbortPath, SigabrtBlockedBeforeIsUnblockedRightBeforeTheKill) {
  Trace trace = canary_trace("./prog", {ErrorOutput::file, false, 0, true});
  Trace after_the_record = between(trace, "closelog", "gettid");
  after_the_record.erase(after_the_record.begin());
  EXPECT_EQ(after_the_record,
            (Trace{"rt_sigprocmask(SIG_SETMASK, all but 6, NULL)"}));
  EXPECT_EQ(trace.back(), "_exit(127)");
}

// A terminal that takes a few bytes at a time: the line goes out in order,
// no byte twice, each short write resumed where it stopped; the 50 ms are
// the line's, not each wait's: every wait is given what the ones before it
// left, and the last finds none left. What the time did not let through is
// dropped.
TEST(StandardError, ThatTakesALittleAtATimeGetsOneDeadline) {
  for (ErrorOutput output : {ErrorOutput::pipe, ErrorOutput::terminal}) {
    Platform platform;
    platform.error_output = output;
    platform.error_output_bite = 4;
    Trace trace = canary_trace("./prog", platform);
    std::string wait_format = output == ErrorOutput::pipe
                                  ? "ppoll({2, POLLOUT}, 1, %d ms left)"
                                  : "ppoll({5, POLLOUT}, 1, %d ms left)";
    std::string taken;
    std::vector<int> left;
    for (const std::string &call : between(trace, "strlen", "openlog")) {
      const std::string take = "taken \"";
      if (call.rfind(take, 0) == 0)
        taken += call.substr(take.size(), call.size() - take.size() - 1);
      int number = 0;
      if (sscanf(call.c_str(), wait_format.c_str(), &number) == 1)
        left.push_back(number);
    }
    std::string line = "stack smashing detected: ./prog terminated()\\n";
    ASSERT_FALSE(taken.empty());
    EXPECT_EQ(line.compare(0, taken.size(), taken), 0) << taken;
    // Ready 10 ms into each wait, until no time is left.
    EXPECT_EQ(left, (std::vector<int>{50, 40, 30, 20, 10, 0}));
  }
}

// A standard error that seems ready at every wait but takes nothing (a
// filter's answers, a broken driver) costs the line a bounded number of
// waits, none of which waited, and then the record follows.
TEST(StandardError, ThatSeemsReadyButTakesNothingIsGivenUpAfterItsWaits) {
  for (ErrorOutput output : {ErrorOutput::pipe, ErrorOutput::no_proc}) {
    Platform platform;
    platform.error_output = output;
    platform.error_output_stalled = true;
    platform.error_output_seems_ready = true;
    Trace trace = canary_trace("./prog", platform);
    int waits = 0;
    for (const std::string &call : between(trace, "strlen", "openlog"))
      waits += call == "ppoll({2, POLLOUT}, 1, 50 ms left)";
    EXPECT_EQ(waits, 64) << static_cast<int>(output);
    EXPECT_EQ(trace.back(), "_exit(127)");
    EXPECT_EQ(between(trace, "syslog", "closelog").size(), 1u);
  }
}

// A descriptor of no file type (an eventfd) is no place for text: nothing
// is written to it, which could wait for ever, and the record follows.
TEST(StandardError, OfNoFileTypeTakesNoText) {
  Trace trace = canary_trace("./prog", {ErrorOutput::anonymous});
  EXPECT_EQ(between(trace, "fstat64", "openlog"),
            (Trace{"fstat64(2) = no type", "prctl(PR_GET_SECCOMP, 0) = 0",
                   "strlen(\"stack smashing detected: \") = 25",
                   "strlen(\"./prog\") = 6", "strlen(\" terminated\") = 11",
                   "strlen(\"()\\n\") = 3"}));
}

// What a refused getpid or gettid answers: an error, or 0 from a filter
// that says the call succeeded.
struct RefusedIds {
  const char *label;
  pid_t pid;
  pid_t tid;
};

class IdsTheKernelDidNotGive : public testing::TestWithParam<RefusedIds> {};

// No id but one the kernel gave reaches a signal: kill(0) and kill(-1)
// would reach the program's process group or every process it may signal.
// Without a pid the signal is aimed by the thread's id alone, and the
// record names no pid; without the thread's id the exit comes at once.
TEST_P(IdsTheKernelDidNotGive, NeverReachASignalOrTheRecord) {
  RefusedIds ids = GetParam();
  Platform platform;
  platform.pid_answer = ids.pid;
  platform.tid_answer = ids.tid;
  Trace trace = canary_trace("./prog", platform);
  bool pid_given = ids.pid > 0, tid_given = ids.tid > 0;
  std::string pid = pid_given ? std::to_string(ids.pid) : "0";
  std::string tid = std::to_string(ids.tid);
  EXPECT_EQ(between(trace, "syslog_known", "closelog"),
            (Trace{"syslog_known(" + pid +
                   ", unfiltered, 6, \"%s%s%s()\", \"stack smashing "
                   "detected: \", \"./prog\", \" terminated\")"}));
  Trace end = {"gettid() = " + tid};
  if (pid_given && tid_given)
    end.push_back("tgkill(" + pid + ", " + tid + ", 6)");
  end.push_back("gettid() = " + tid);
  if (tid_given)
    end.push_back("tkill(" + tid + ", 6)");
  end.push_back("_exit(127)");
  EXPECT_EQ(between(trace, "gettid", "no such call"), end);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, IdsTheKernelDidNotGive,
    testing::Values(RefusedIds{"PidEperm", -EPERM, recording::fake_tid},
                    RefusedIds{"PidEacces", -EACCES, recording::fake_tid},
                    RefusedIds{"PidEnosys", -ENOSYS, recording::fake_tid},
                    RefusedIds{"PidZero", 0, recording::fake_tid},
                    RefusedIds{"PidErrnoMax", -4095, recording::fake_tid},
                    RefusedIds{"TidEperm", recording::fake_pid, -EPERM},
                    RefusedIds{"TidZero", recording::fake_pid, 0},
                    RefusedIds{"BothEperm", -EPERM, -EPERM},
                    RefusedIds{"BothZero", 0, 0}),
    [](const testing::TestParamInfo<RefusedIds> &info) {
      return info.param.label;
    });

// tgkill refused: the thread's id alone is tried, then the exit; nothing
// is sent to the whole process, where a thread waiting for signals would
// take it.
TEST(AbortPath, RefusedTgkillIsFollowedByTkillAndTheExitOnly) {
  Platform platform;
  platform.tgkill_result = -1;
  Trace trace = canary_trace("./prog", platform);
  EXPECT_EQ(between(trace, "tgkill", "no such call"),
            (Trace{"tgkill(4242, 4243, 6) = -1", "gettid() = 4243",
                   "tkill(4243, 6)", "_exit(127)"}));
}

// How the filter question is answered, and what the handler takes it for.
struct FilterAnswer {
  const char *label;
  int prctl;   // what prctl(PR_GET_SECCOMP) answers
  int seccomp; // what seccomp(SECCOMP_GET_ACTION_AVAIL) answers, if asked
  bool asked;  // whether seccomp is asked
  bool filtered;
};

class FilterQuestion : public testing::TestWithParam<FilterAnswer> {};

// Only a kernel without seccomp answers EINVAL by itself, and it has no
// seccomp call either; any other refusal is a filter's own answer.
TEST_P(FilterQuestion, RefusalIsReadAsAFilter) {
  FilterAnswer answer = GetParam();
  Platform platform;
  platform.seccomp_mode = answer.prctl;
  platform.seccomp_call_result = answer.seccomp;
  Trace trace = canary_trace("./prog", platform);
  Trace question = {"prctl(PR_GET_SECCOMP, 0) = " +
                    std::to_string(answer.prctl)};
  if (answer.asked)
    question.push_back("seccomp(SECCOMP_GET_ACTION_AVAIL, 0, NULL) = " +
                       std::to_string(answer.seccomp));
  EXPECT_EQ(between(trace, "prctl", "strlen"), question);
  EXPECT_EQ(between(trace, "syslog_known", "gettid")
                .at(0)
                .find(answer.filtered ? "filtered" : "unfiltered"),
            std::string("syslog_known(4242, ").size());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, FilterQuestion,
    testing::Values(FilterAnswer{"None", 0, 0, false, false},
                    FilterAnswer{"Strict", 1, 0, false, true},
                    FilterAnswer{"Filter", 2, 0, false, true},
                    FilterAnswer{"Eperm", -EPERM, 0, false, true},
                    FilterAnswer{"Eacces", -EACCES, 0, false, true},
                    FilterAnswer{"Enosys", -ENOSYS, 0, false, true},
                    FilterAnswer{"EinvalFromAFilter", -EINVAL, -EFAULT, true,
                                 true},
                    FilterAnswer{"EinvalFromAFilterThatRefusesSeccompToo",
                                 -EINVAL, -EINVAL, true, true},
                    FilterAnswer{"EinvalFromAKernelWithoutSeccomp", -EINVAL,
                                 -ENOSYS, true, false}),
    [](const testing::TestParamInfo<FilterAnswer> &info) {
      return info.param.label;
    });

} // namespace
