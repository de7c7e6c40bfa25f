// A stand-in for the C library's aliases that writes each call the unit
// makes, with its arguments, as one line to a descriptor, and carries out
// none that would change the process: no output, no signal, no mask.
#ifndef TAVRIN_TESTS_RECORDING_LIBC_H
#define TAVRIN_TESTS_RECORDING_LIBC_H

#include <sys/types.h>

namespace recording {

// Where the lines go; set in the child that calls an entry point.
extern int trace_fd;

// When set, the recorded sigprocmask points __tavrin_progname here, as
// start-up code on another thread could.
extern const char *progname_set_by_sigprocmask;

constexpr pid_t fake_pid = 4242;
constexpr pid_t fake_tid = 4243;

} // namespace recording

#endif
