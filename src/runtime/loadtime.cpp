// Stores the program's name in the shared library while the dynamic linker
// relocates it, before any initialiser of the process runs: a library
// initialised before this one (one named after it on the link line, or any
// library of a program this one is preloaded into) still finds the name in
// its constructors. An executable has its .preinit_array for that; a shared
// object has only this: the resolver of an indirect function, which the
// dynamic linker calls when it applies the relocation below. argv[0] is
// read from the kernel's copy in /proc/self/cmdline, as the program was
// started; where that cannot be read, the object's own initialiser stores
// the name as it does in the archive.

#include <fcntl.h>
#include <sys/syscall.h>

#include "libc/syscall.h"
#include "runtime/startup.h"

namespace {

// argv[0] as far as the start-up's bound and the character it may cut.
constexpr long cmdline_bytes = 255 + 4;

extern "C" void tavrin_name_stored() {}

// Runs once, as the library is relocated. Only system calls of our own:
// nothing else of the process is ready yet.
extern "C" void (*tavrin_store_name_at_load())() {
  long fd = tavrin_syscall(SYS_openat, AT_FDCWD, word("/proc/self/cmdline"),
                           O_RDONLY | O_CLOEXEC);
  if (!syscall_failed(fd)) {
    char cmdline[cmdline_bytes + 1]; // copied below, as argv[0] would be
    long n = tavrin_syscall(SYS_read, fd, word(cmdline), cmdline_bytes);
    tavrin_syscall(SYS_close, fd);
    if (n > 0) {
      cmdline[n] = '\0';
      char *argv[] = {cmdline, nullptr};
      __tavrin_copy_progname(1, argv, nullptr);
    }
  }
  return tavrin_name_stored;
}

void stored_at_load() __attribute__((__ifunc__("tavrin_store_name_at_load")));

// The relocation that calls the resolver.
__attribute__((__used__)) void (*const call_resolver)() = stored_at_load;

} // namespace
