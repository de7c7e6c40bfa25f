// Stores the program's name before any constructor of the process runs,
// those of the libraries it loads included: the C library runs an
// executable's .preinit_array first of all. A shared object cannot carry
// one (the linker refuses it), so this is an archive member of its own,
// which the link interface pulls into executables alone, by naming
// __tavrin_progname_preinit as undefined; a shared object that links the
// archive stores the name from its .init_array, before its own
// constructors.

#include "runtime/startup.h"

extern "C" __attribute__((
    __visibility__("hidden"), __used__,
    __section__(".preinit_array"))) void (*const
                                              __tavrin_progname_preinit)(
    int, char **, char **) = __tavrin_copy_progname;
