// The running program's name, as the failure handler reports it.
//
// Start-up copies argv[0] into memory of the runtime's own rather than
// pointing into the process stack: an overflow that runs up to the top of
// the stack must not be able to change what the handler prints, nor take
// away its terminating NUL, and the handler must not print from memory the
// caller did not mean to show.

#include <tavrin/ssp.h>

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

void copy_progname(int argc, char **argv, char **) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr)
    return;
  unsigned long n = 0;
  for (const char *s = argv[0]; n < progname_bound && s[n] != '\0'; ++n)
    progname_copy[n] = shown(s[n]);
  progname_copy[n] = '\0';
  __tavrin_progname = progname_copy;
}

// The C library calls each .init_array entry with argc, argv and envp, in
// static executables and shared objects alike, before main.
__attribute__((__used__, __section__(".init_array"))) void (
        *const copy_progname_at_startup)(int, char **, char **) = copy_progname;

} // namespace

const char *__tavrin_progname = "";
