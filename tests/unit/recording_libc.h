// A stand-in for the C library's aliases that writes each call the unit
// makes, with its arguments, as one line to a descriptor, and carries out
// none that would change the process: no output, no signal, no mask.
#ifndef TAVRIN_TESTS_RECORDING_LIBC_H
#define TAVRIN_TESTS_RECORDING_LIBC_H

#include <stddef.h>
#include <sys/types.h>

namespace recording {

// Where the lines go; set in the child that calls an entry point.
extern int trace_fd;

// When set, the recorded sigprocmask points __tavrin_progname here, as
// start-up code on another thread could.
extern const char *progname_set_by_sigprocmask;

// What standard error is, as the recorded fstat64 and open answer for it.
enum class ErrorOutput {
  file,     // a regular file: written where it is
  pipe,     // takes writes that do not wait
  terminal, // refuses writes that do not wait; opened again as 5
  socket,   // a socket
  no_proc,  // a terminal that cannot be opened again
  hidden,   // fstat64 refused (as a sandbox may); takes writes that do not wait
  anonymous, // no file type at all, as an eventfd has
  closed,    // not open
};
extern ErrorOutput error_output;
// Writes and sends to standard error take nothing, and a wait for it runs
// out all the time that is left.
extern bool error_output_stalled;
// With error_output_stalled: every wait ends at once, ready, yet no write
// takes anything (as a filter's answers or a broken driver could have it).
extern bool error_output_seems_ready;
// Standard error takes a little at a time, as a slow terminal does: each
// write takes at most this many bytes, the next one nothing (-EAGAIN), and
// a wait finds it ready again 10 ms on. 0 for a standard error that takes
// all.
extern size_t error_output_bite;
// What the recorded prctl(PR_GET_SECCOMP) answers: 2 for a filter, or
// -errno; and what the recorded seccomp answers.
extern int seccomp_mode;
extern int seccomp_call_result;
// The mask the recorded sigprocmask hands back holds SIGABRT.
extern bool abort_blocked_before;

constexpr pid_t fake_pid = 4242;
constexpr pid_t fake_tid = 4243;
// What the recorded getpid, gettid and tgkill answer.
extern pid_t pid_answer;
extern pid_t tid_answer;
extern int tgkill_result;

} // namespace recording

#endif
