// The stack-smashing failure handler.
//
// By the time either entry point runs, the process's memory is known to be
// damaged, so nothing here trusts it: no writable data of our own, no heap,
// no stdio, no result examined, and every path ends the process.

#include <tavrin/ssp.h>

#include <signal.h>
#include <syslog.h>

#include "libc/aliases.h"

namespace {

// One unbuffered write to standard error, its length taken just before it.
__attribute__((noinline)) void ssp_write_error(const char *text) {
  __GI_write(2, text, __GI_strlen(text));
}

// Four writes to standard error, then one log record. No result is looked
// at, so a closed or broken descriptor 2 costs the text, not the record.
void ssp_report(const char *first, const char *second, const char *third) {
  ssp_write_error(first);
  ssp_write_error(second);
  ssp_write_error(third);
  __GI_write(2, "()\n", 3);

  // The pieces are arguments, never the format: a '%' in a program or
  // function name reaches the log as it is.
  __GI_openlog("ssp", LOG_CONS | LOG_PID, LOG_USER);
  __GI_syslog(LOG_INFO, "%s%s%s()", first, second, third);
  __GI_closelog();
}

// Holds every signal but SIGABRT off this thread, so no handler of the
// program runs on top of the report, and gives SIGABRT its default action.
// SIG_BLOCK only widens the mask: a SIGABRT the caller blocked stays blocked.
// Each record in a scope of its own, so that the two share their stack.
void ssp_mask_signals() {
  {
    sigset_t blocked;
    __GI_sigfillset(&blocked);
    __GI_sigdelset(&blocked, SIGABRT);
    __GI_sigprocmask(SIG_BLOCK, &blocked, nullptr);
  }
  {
    struct sigaction default_action;
    __GI_memset(&default_action, 0, sizeof default_action);
    __GI_sigfillset(&default_action.sa_mask);
    default_action.sa_flags = 0;
    default_action.sa_handler = SIG_DFL;
    __GI_sigaction(SIGABRT, &default_action, nullptr);
  }
}

// SIGABRT to this thread first: a process-directed one lets the kernel
// pick another thread to take it, and the core then opens on a thread that
// found nothing. tgkill is the tail call, so it returns straight into the
// entry point and the frame that takes the signal is an exported function,
// which a debugger walks through by name even in a stripped library.
__attribute__((noinline)) int ssp_signal_this_thread() {
  pid_t pid = __GI_getpid();
  pid_t tid = __GI_gettid();
  return __GI_tgkill(pid, tid, SIGABRT);
}

// Reached only when this thread blocks SIGABRT. The process-directed
// signal then goes to a thread that does not, and this thread waits
// briefly for that one to end the process. If every thread blocks it,
// nothing will, and the wait runs out into _exit(127).
[[noreturn]] __attribute__((noinline)) void ssp_kill_process() {
  __GI_kill(__GI_getpid(), SIGABRT);
  __GI_poll(nullptr, 0, 100);
  __GI__exit(127);
}

// Inlined, so that the directed signal is sent from the entry point's
// own frame.
[[noreturn]] __attribute__((always_inline)) inline void ssp_kill_self() {
  ssp_signal_this_thread();
  ssp_kill_process();
}

} // namespace

extern "C" [[noreturn]] void __stack_chk_fail(void) {
  ssp_mask_signals();
  ssp_report("stack smashing detected: ", __tavrin_progname, " terminated");
  ssp_kill_self();
}

extern "C" [[noreturn]] void __stack_smash_handler(const char *function_name,
                                                   int) {
  ssp_mask_signals();
  ssp_report(__tavrin_progname, ": stack smashing attack in function ",
             function_name);
  ssp_kill_self();
}
