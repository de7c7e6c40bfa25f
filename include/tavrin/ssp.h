/* The stack-smashing failure handler of the tavrin C runtime.
 *
 * Code built with a stack protector calls one of these entry points when a
 * frame's guard value has been overwritten. Neither returns: each reports
 * the failure on standard error and in the system log, then ends the
 * process by SIGABRT, or with exit status 127 if SIGABRT cannot take effect.
 */
#ifndef TAVRIN_SSP_H
#define TAVRIN_SSP_H

/* C++ requires [[noreturn]] on the first declaration of a function that
 * has it anywhere. */
#ifdef __cplusplus
#define TAVRIN_NORETURN [[noreturn]]
extern "C" {
#else
#define TAVRIN_NORETURN __attribute__((__noreturn__))
#endif

/* Called by instrumented code, with no arguments, when a guard check fails. */
TAVRIN_NORETURN void __stack_chk_fail(void);

/* The older entry point: names the function whose frame was damaged. The
 * integer argument is accepted for compatibility and never read. */
TAVRIN_NORETURN void __stack_smash_handler(const char *function_name,
                                           int unused);

/* The running program's name, set by the runtime's start-up code. Never
 * null: it points at an empty string until start-up has run. Internal to
 * the library that holds the handler. */
/* NOLINTNEXTLINE(bugprone-dynamic-static-initializers): a declaration only */
extern const char *__tavrin_progname __attribute__((__visibility__("hidden")));

#ifdef __cplusplus
}
#endif
#undef TAVRIN_NORETURN

#endif
