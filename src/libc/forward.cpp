// The one alias forwarded to the host C library's public function.
//
// tgkill stays the C library's: the thread takes its SIGABRT in there, a
// frame a debugger names and walks out of in any build, where a routine of
// a stripped library would be one it cannot leave.

#include <signal.h>

#include "aliases.h"

extern "C" {

// Called through its address, which the empty asm hides from the compiler:
// the address comes from the GOT, which the dynamic linker fills when the
// program is loaded, where a call through the PLT would, in a lazily bound
// program, run its resolver here, at the bottom of the stack. Still a tail
// call, so tgkill returns straight into the entry point.
int __GI_tgkill(pid_t tgid, pid_t tid, int sig) {
  int (*c_library_tgkill)(pid_t, pid_t, int) = tgkill;
  __asm__("" : "+r"(c_library_tgkill));
  return c_library_tgkill(tgid, tid, sig);
}
}
