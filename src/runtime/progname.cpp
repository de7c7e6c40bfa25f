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

// argv[0] up to this many bytes; a longer name is cut there, or before
// the UTF-8 character the bound falls inside.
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

// The bytes a UTF-8 character takes, from its first; 0 for a byte that
// cannot start one.
unsigned long utf8_length(unsigned char first) {
  if (first < 0xc2)
    return 0;
  if (first < 0xe0)
    return 2;
  if (first < 0xf0)
    return 3;
  return first < 0xf5 ? 4 : 0;
}

bool is_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xc0) == 0x80;
}

// Where a name cut after 'n' bytes ends: before the character the cut
// falls inside, when the bytes there are one whole UTF-8 character in the
// name; anything that is not UTF-8 is cut where it is.
unsigned long whole_characters(const char *name, unsigned long n) {
  unsigned long start = n;
  do {
    if (start == 0 || n - start == 3)
      return n;
    --start;
  } while (is_continuation(name[start]));
  unsigned long end =
      start + utf8_length(static_cast<unsigned char>(name[start]));
  for (unsigned long i = n; i < end; ++i)
    if (!is_continuation(name[i]))
      return n;
  return end > n ? start : n;
}

// From the object's own initialisers: in an executable, the
// pre-initialiser has stored the name already.
void copy_progname_unless_stored(int argc, char **argv, char **envp) {
  if (__tavrin_progname != progname_copy)
    __tavrin_copy_progname(argc, argv, envp);
}

// The first of the object's initialisers: the linker sorts numbered
// .init_array sections ahead of the plain one, where constructors of any
// priority a program may choose (101 and up) and C++ static initialisers
// go. An executable also runs this from .preinit_array (preinit.cpp),
// before every library's constructors, and this one then copies nothing.
__attribute__((__used__, __section__(".init_array.00000"))) void (
        *const copy_progname_first)(int, char **,
                                    char **) = copy_progname_unless_stored;

} // namespace

const char *__tavrin_progname = "";

void __tavrin_copy_progname(int argc, char **argv, char **) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr)
    return;
  const char *name = argv[0];
  unsigned long n = 0;
  for (; n < progname_bound && name[n] != '\0'; ++n)
    progname_copy[n] = shown(name[n]);
  // A cut name ends where its last whole character does.
  if (name[n] != '\0')
    n = whole_characters(name, n);
  progname_copy[n] = '\0';
  __tavrin_progname = progname_copy;
}
