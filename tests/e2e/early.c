/* A stack-protected library whose constructor may run before the handler's
 * start-up has stored the program's name: preloaded after the handler's
 * shared library, it is initialised first. With
 * VICTIM_DAMAGE_BEFORE_MAIN=library-constructor it damages its stack
 * there. */
#include <stdlib.h>
#include <string.h>

__attribute__((noinline)) static void overflow_early(void) {
  char buffer[8];
  for (size_t i = 0; i < 64; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

__attribute__((constructor)) static void damage_in_library_constructor(void) {
  const char *chosen = getenv("VICTIM_DAMAGE_BEFORE_MAIN");
  if (chosen != NULL && strcmp(chosen, "library-constructor") == 0)
    overflow_early();
}
