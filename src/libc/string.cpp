// strlen, the runtime's own: through the C library's, a lazily bound
// program would run the dynamic linker's resolver, and its frames, on the
// failure path. Built so that the compiler does not turn the loop back
// into a call of the C library's.

#include <stddef.h>

#include "aliases.h"

extern "C" {

size_t __GI_strlen(const char *s) {
  const char *end = s;
  while (*end != '\0')
    ++end;
  return static_cast<size_t>(end - s);
}
}
