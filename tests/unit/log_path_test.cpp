// The log path's sends, waits and console fallback against a kernel this
// test plays through the system-call seam: sends cut at every byte, calls
// that would block or are interrupted, a clock that runs or cannot be
// read, a stream logger that closes at once. What the logger and the
// console receive is compared byte for byte.

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/socket.h>
#include <syslog.h>

#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "fake_kernel.h"
#include "libc/aliases.h"

using fake::kernel;

namespace {

const std::string text = "stack smashing detected: ./server terminated()";
const std::string record = "<14>ssp[4242]: " + text;
const std::string console_line = "ssp[4242]: " + text + "\r\n";

// The handler's record, as the handler asks for it.
void log_the_report() {
  __GI_syslog_known(
      4242, (kernel.filtered ? TAVRIN_LOG_UNDER_FILTER : 0) | LOG_INFO,
      "%s%s%s()", "stack smashing detected: ", "./server", " terminated");
}

void report(bool stream, std::deque<long> sends, bool clock_fails = false,
            bool filtered = false, bool clone_refused = false) {
  kernel = fake::Kernel{};
  kernel.filtered = filtered;
  kernel.clone_refused = clone_refused;
  kernel.stream = stream;
  kernel.clock_fails = clock_fails;
  kernel.sends = std::move(sends);
  kernel.tick_ns = 1000000; // 1 ms a reading
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
}

// A stream logger takes the record in two sends cut at every byte: the
// rest follows exactly once, up to the NUL alone.
TEST(PartialSend, EveryCutDeliversTheRecordOnce) {
  const std::string wire = record + std::string(1, '\0');
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    report(true, {static_cast<long>(cut)});
    EXPECT_EQ(kernel.received, wire) << "cut after " << cut;
    EXPECT_EQ(kernel.sendmsg_calls, 2) << "cut after " << cut;
    EXPECT_EQ(kernel.console, "") << "cut after " << cut;
  }
}

// Three sends, the middle one a single byte, and an interruption between.
TEST(PartialSend, ThreeCutsAndAnInterruptionDeliverTheRecordOnce) {
  const std::string wire = record + std::string(1, '\0');
  for (size_t cut = 1; cut + 1 < wire.size(); ++cut) {
    report(true, {static_cast<long>(cut), -EINTR, 1});
    EXPECT_EQ(kernel.received, wire) << "cut after " << cut;
    EXPECT_EQ(kernel.unbounded_calls, 0) << "cut after " << cut;
  }
}

// An interrupted send (a stop and continue of the process) is tried again
// within the wait, and the record is filed.
TEST(InterruptedSend, IsTriedAgainAndFiled) {
  report(false, {-EINTR, -EINTR});
  EXPECT_EQ(kernel.received, record);
  EXPECT_EQ(kernel.console, "");
}

// A send the logger took at once waited for nothing: no clock is read.
TEST(LiveLogger, ReadsNoClock) {
  report(false, {});
  EXPECT_EQ(kernel.received, record);
  EXPECT_EQ(kernel.clock_readings, 0);
}

// A send that ran out of time has waited the whole bound: it is not made
// again, and the console gets the whole line.
TEST(StalledLogger, SendThatRanOutOfTimeIsTheWholeWait) {
  report(false, std::deque<long>(1000, -EAGAIN));
  EXPECT_EQ(kernel.sendmsg_calls, 1);
  EXPECT_EQ(kernel.received, "");
  EXPECT_EQ(kernel.console, console_line);
}

// A logger that keeps interrupting the send is given up once the clock,
// read from the first interruption, shows the wait over; a send that runs
// out of time then ends it too. The console gets the whole line.
TEST(StalledLogger, IsGivenUpAfterTheWaitAndTheConsoleGetsTheLine) {
  for (long last : {-EINTR, -EAGAIN}) {
    std::deque<long> sends(1000, -EINTR);
    sends[30] = last;
    report(false, sends);
    EXPECT_EQ(kernel.received, "");
    EXPECT_EQ(kernel.console, console_line);
    // 1 ms a clock reading: about 50 tries, never the thousand offered.
    EXPECT_GE(kernel.sendmsg_calls, last == -EAGAIN ? 31 : 20);
    EXPECT_LE(kernel.sendmsg_calls, last == -EAGAIN ? 31 : 60);
    EXPECT_EQ(kernel.unbounded_calls, 0);
  }
}

// Where the clock cannot be read the wait cannot be measured: there is
// none, and the line goes to the console at once.
TEST(StalledLogger, WithoutAClockIsNotWaitedFor) {
  report(false, std::deque<long>(1000, -EINTR), true);
  EXPECT_EQ(kernel.sendmsg_calls, 1);
  EXPECT_EQ(kernel.console, console_line);
}

// A stream logger that accepts and closes at once: the console gets the
// line, and never the stream's NUL.
TEST(StreamLogger, ClosedAtOnceLeavesTheConsoleLineWithoutTheNul) {
  report(true, {-EPIPE});
  EXPECT_EQ(kernel.received, "");
  EXPECT_EQ(kernel.console, console_line);
}

// Part of a record reached the logger: the console never shows the whole
// again, nor half.
TEST(StreamLogger, ClosedAfterPartOfTheRecordLeavesTheConsoleAlone) {
  report(true, {10, -EPIPE});
  EXPECT_EQ(kernel.received, record.substr(0, 10));
  EXPECT_EQ(kernel.console, "");
}

// A wait that crosses a change of second is measured across it: about
// 50 tries of 1 ms, over before 1.05 s, neither a second longer nor at
// once.
TEST(StalledLogger, WaitAcrossAChangeOfSecondLastsItsTime) {
  kernel = fake::Kernel{};
  kernel.clock_ns = 990000000;
  kernel.tick_ns = 1000000;
  kernel.sends = std::deque<long>(5000, -EINTR);
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  __GI_syslog_known(4242, LOG_INFO, "%s", "text");
  EXPECT_GE(kernel.sendmsg_calls, 20);
  EXPECT_LE(kernel.sendmsg_calls, 60);
  EXPECT_LT(kernel.clock_ns, 1050000000);
}

// A record too large for a datagram: the stream the handler then tries is
// refused by a datagram logger, and the console gets the line.
TEST(DatagramLogger, RecordTooLargeForADatagramGoesToTheConsole) {
  report(false, {-EMSGSIZE});
  EXPECT_EQ(kernel.received, "");
  EXPECT_EQ(kernel.console, console_line);
}

// A sandbox that refuses the send time-out: the socket, which could then
// block for ever, is not used; the console gets the line.
TEST(Sandbox, RefusedSendTimeOutLeavesTheSocketUnused) {
  kernel = fake::Kernel{};
  kernel.setsockopt_result = -EPERM;
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_EQ(kernel.connect_calls, 0);
  EXPECT_EQ(kernel.sendmsg_calls, 0);
  EXPECT_EQ(kernel.console, console_line);
}

// A stream logger's connect, waiting for room in a full listen queue, is
// interrupted: it is made again within the wait, and the record is filed.
// One that ran out of time has waited the whole bound.
TEST(StreamLogger, ConnectInterruptedInItsWaitStillFilesTheRecord) {
  kernel = fake::Kernel{};
  kernel.stream = true;
  kernel.tick_ns = 1000000;
  kernel.connects = {-EINTR, -EINTR};
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_EQ(kernel.received, record + std::string(1, '\0'));
  EXPECT_EQ(kernel.console, "");

  kernel = fake::Kernel{};
  kernel.stream = true;
  kernel.connects = {-EAGAIN};
  log_the_report();
  EXPECT_EQ(kernel.connect_calls, 1);
  EXPECT_EQ(kernel.console, console_line);
}

// A stream logger that never accepts, and a process stopped and continued
// again and again through the wait: connect is made again only within the
// wait, then the console gets the line.
TEST(StreamLogger, ConnectInterruptedAgainAndAgainIsGivenUpAfterTheWait) {
  kernel = fake::Kernel{};
  kernel.stream = true;
  kernel.tick_ns = 1000000;
  kernel.connects = std::deque<long>(5000, -EINTR);
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_GE(kernel.connect_calls, 20);
  EXPECT_LE(kernel.connect_calls, 60);
  EXPECT_EQ(kernel.console, console_line);
}

// Neither the log socket nor the console's descriptor outlives an exec by
// another thread during the report.
TEST(Descriptors, AreClosedOnExec) {
  report(false, {});
  EXPECT_NE(kernel.socket_flags & SOCK_CLOEXEC, 0);
  kernel = fake::Kernel{};
  kernel.no_logger = true;
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  __GI_syslog_known(4242, LOG_INFO, "%s", "text");
  EXPECT_NE(kernel.console_flags & O_CLOEXEC, 0);
  EXPECT_NE(kernel.console_flags & O_NOCTTY, 0);
}

// Under a seccomp filter the record is sent from a child. Where none can
// be made (clone refused, or answered with 0, which no child has) nothing
// is sent: on this thread a call the filter ends it at would leave the
// program's other threads running. Without a filter no child is made.
TEST(SeccompFilter, RecordIsSentFromAChildOrNotAtAll) {
  report(false, {}, false, true);
  EXPECT_EQ(kernel.children, 1);
  EXPECT_EQ(kernel.received, record);
  report(false, {}, false, true, true);
  EXPECT_EQ(kernel.children, 0);
  EXPECT_EQ(kernel.received, "");
  EXPECT_EQ(kernel.console, "");
  EXPECT_EQ(kernel.sendmsg_calls, 0);
  report(false, {});
  EXPECT_EQ(kernel.children, 0);
}

// A clone answered with 0 made no child: none is waited for or killed (a
// kill of 0 would reach the whole process group).
TEST(SeccompFilter, CloneAnsweredWithZeroKillsNothing) {
  kernel = fake::Kernel{};
  kernel.filtered = true;
  kernel.clone_zero = true;
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_EQ(kernel.kills, std::vector<long>{});
  EXPECT_EQ(kernel.futex_calls, 0);
  EXPECT_EQ(kernel.received, "");
}

// A child still sending when the parent waits: the parent learns of its
// end from the kernel's wake at its exit (a shared wait on the word the
// kernel clears), never kills it, and gives it the logger's whole wait at
// least. The record filed, the console stays quiet.
TEST(SeccompFilter, ParentWaitsForTheKernelsWakeAtTheChildsExit) {
  kernel = fake::Kernel{};
  kernel.filtered = true;
  kernel.child_runs_at_wait = true;
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_EQ(kernel.received, record);
  EXPECT_EQ(kernel.console, "");
  EXPECT_EQ(kernel.kills, std::vector<long>{});
  EXPECT_EQ(kernel.children, 1);
  EXPECT_EQ(kernel.futex_op, FUTEX_WAIT);
  EXPECT_EQ(kernel.futex_calls, 1);
  EXPECT_GE(kernel.futex_timeout_ns, 50LL * 1000 * 1000);
  EXPECT_LT(kernel.futex_timeout_ns, 1000LL * 1000 * 1000);
  // The child shares the memory the record is in, and nothing else of the
  // process; no signal tells anyone of its end.
  EXPECT_EQ(kernel.clone_flags,
            static_cast<unsigned long>(CLONE_VM | CLONE_PARENT_SETTID |
                                       CLONE_CHILD_CLEARTID));
}

// A child still there after its bound, the logger's whole wait and as
// long again, is killed, by its own id alone; a wait that is refused,
// interrupted or answered at once without waiting (a filter's 0) is not
// made again but slept out in steps instead, and the wait still ends.
TEST(SeccompFilter, HeldChildIsKilledByItsOwnId) {
  for (long futex :
       {static_cast<long>(-ETIMEDOUT), static_cast<long>(-EPERM),
        static_cast<long>(-ENOSYS), static_cast<long>(-EINTR), 0L}) {
    kernel = fake::Kernel{};
    kernel.filtered = true;
    kernel.child_held = true;
    kernel.futex_result = futex;
    __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
    log_the_report();
    // The logger's child, then the console's: each killed once.
    EXPECT_EQ(kernel.kills, (std::vector<long>{4301, 4302})) << futex;
    // Two waits a child, before and after the kill, each for the whole
    // bound or else slept out in 100 steps of a millisecond.
    EXPECT_EQ(kernel.futex_calls, 4) << futex;
    EXPECT_EQ(kernel.futex_timeout_ns, 100LL * 1000 * 1000) << futex;
    EXPECT_EQ(kernel.sleeps, futex == -ETIMEDOUT ? 0 : 4 * 100) << futex;
  }
}

// One descriptor left: a stream logger still gets the record (the refused
// datagram socket is closed first), and with no logger the console gets
// the line on the descriptor the socket held.
TEST(Descriptors, OneFreeIsEnoughForTheRecordOrTheConsole) {
  for (bool filtered : {false, true}) {
    kernel = fake::Kernel{};
    kernel.filtered = filtered;
    kernel.stream = true;
    kernel.free_descriptors = 1;
    __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
    log_the_report();
    EXPECT_EQ(kernel.received, record + std::string(1, '\0')) << filtered;

    kernel = fake::Kernel{};
    kernel.filtered = filtered;
    kernel.no_logger = true;
    kernel.free_descriptors = 1;
    log_the_report();
    EXPECT_EQ(kernel.console, console_line) << filtered;
  }
}

// One descriptor left, and a socket that can be made but not used (its
// send bound refused, a stream logger that does not take the connection):
// it is given back, and the console gets the line on it.
TEST(Descriptors, OneFreeStillShowsTheLineWhenTheSocketCannotBeUsed) {
  struct Case {
    const char *label;
    bool stream;
    long setsockopt_result;
    long connect_result;
  };
  for (Case c : {Case{"SendBoundRefused", false, -EPERM, 0},
                 Case{"StreamSendBoundRefused", true, -EPERM, 0},
                 Case{"StreamConnectionRefused", true, 0, -ECONNREFUSED},
                 // A full listen queue, waited out.
                 Case{"StreamConnectTimedOut", true, 0, -EAGAIN}}) {
    for (bool filtered : {false, true}) {
      kernel = fake::Kernel{};
      kernel.filtered = filtered;
      kernel.stream = c.stream;
      kernel.setsockopt_result = c.setsockopt_result;
      kernel.connects = {c.connect_result};
      kernel.free_descriptors = 1;
      __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
      log_the_report();
      EXPECT_EQ(kernel.received, "") << c.label << filtered;
      EXPECT_EQ(kernel.console, console_line) << c.label << filtered;
    }
  }
}

// None left: nothing to send on, nothing shown, and the report returns.
TEST(Descriptors, NoneFreeCostsTheRecordOnly) {
  kernel = fake::Kernel{};
  kernel.free_descriptors = 0;
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_EQ(kernel.received, "");
  EXPECT_EQ(kernel.console, "");
}

// The child that finds no logger writes the console itself: no second
// child, one console line.
TEST(SeccompFilter, ChildThatFindsNoLoggerWritesTheConsoleOnce) {
  kernel = fake::Kernel{};
  kernel.filtered = true;
  kernel.no_logger = true;
  __GI_openlog("ssp", LOG_PID | LOG_CONS, LOG_USER);
  log_the_report();
  EXPECT_EQ(kernel.children, 1);
  EXPECT_EQ(kernel.console, console_line);
}

} // namespace
