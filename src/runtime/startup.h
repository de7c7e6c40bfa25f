// What the runtime's start-up runs, from the object's own initialisers and,
// in an executable, from its pre-initialisers.
#ifndef TAVRIN_RUNTIME_STARTUP_H
#define TAVRIN_RUNTIME_STARTUP_H

// The C library calls each entry of .preinit_array and .init_array with
// argc, argv and envp, in static and dynamic programs alike.
extern "C" __attribute__((__visibility__("hidden"))) void
__tavrin_copy_progname(int argc, char **argv, char **envp);

#endif
