// The running program's name, as the failure handler reports it.
//
// Start-up copies argv[0] into memory of the runtime's own rather than
// pointing into the process stack: an overflow that runs up to the top of
// the stack must not be able to change what the handler prints, nor take
// away its terminating NUL, and the handler must not print from memory the
// caller did not mean to show.

#include <tavrin/ssp.h>

#include "runtime/startup.h"

namespace {

// argv[0] up to this many bytes; a longer name is cut there.
constexpr unsigned long progname_bound = 255;

char progname_copy[progname_bound + 1];

// Whoever starts a program chooses its argv[0], also for a set-user-ID
// one: a line feed or carriage return in it would start a forged record of
// the logger's, and escape sequences would reach the console. Each control
// byte is kept as '?', as ls -q shows names; other bytes, UTF-8 included,
// stay as they are.
char shown(char byte) {
  unsigned char c = static_cast<unsigned char>(byte);
  return c < 0x20 || c == 0x7f ? '?' : byte;
}

// The first of the object's initialisers: the linker sorts numbered
// .init_array sections ahead of the plain one, where constructors of any
// priority a program may choose (101 and up) and C++ static initialisers
// go. An executable also runs this from .preinit_array (preinit.cpp),
// before every library's constructors; a second copy finds the same name.
__attribute__((__used__, __section__(".init_array.00000"))) void (
        *const copy_progname_first)(int, char **,
                                    char **) = __tavrin_copy_progname;

} // namespace

const char *__tavrin_progname = "";

void __tavrin_copy_progname(int argc, char **argv, char **) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr)
    return;
  unsigned long n = 0;
  for (const char *s = argv[0]; n < progname_bound && s[n] != '\0'; ++n)
    progname_copy[n] = shown(s[n]);
  progname_copy[n] = '\0';
  __tavrin_progname = progname_copy;
}
