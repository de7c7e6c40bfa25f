// strlen and memset, the runtime's own: through the C library's, a lazily
// bound program would run the dynamic linker's resolver, and its frames,
// on the failure path. Built so that the compiler does not turn the loops
// back into calls of the C library's.

#include <stddef.h>

#include "aliases.h"

extern "C" {

size_t __GI_strlen(const char *s) {
  const char *end = s;
  while (*end != '\0')
    ++end;
  return static_cast<size_t>(end - s);
}

void *__GI_memset(void *s, int c, size_t n) {
  unsigned char *p = static_cast<unsigned char *>(s);
  for (size_t i = 0; i < n; ++i)
    p[i] = static_cast<unsigned char>(c);
  return s;
}
}
