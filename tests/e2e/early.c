/* A stack-protected library whose constructor may run before the handler's
 * start-up has stored the program's name: preloaded after the handler's
 * shared library, it is initialised first. With
 * VICTIM_DAMAGE_BEFORE_MAIN=library-constructor it damages its stack
 * there. glibc passes a constructor the program's argc, argv and envp. */
#include <stdlib.h>
#include <string.h>

/* Read at run time: with a constant bound, clang keeps only the stores
 * that stay inside the array. */
static volatile size_t overflow_length = 64;

__attribute__((noinline)) static void overflow_early(void) {
  char buffer[8];
  for (size_t i = 0; i < overflow_length; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

/* With VICTIM_RENAME_IN_CONSTRUCTOR set, the constructor overwrites the
 * program's argv[0] in place, as a program that sets its title does. */
__attribute__((constructor)) static void
damage_in_library_constructor(int argc, char **argv, char **envp) {
  (void)envp;
  const char *chosen = getenv("VICTIM_DAMAGE_BEFORE_MAIN");
  if (getenv("VICTIM_RENAME_IN_CONSTRUCTOR") != NULL && argc > 0 &&
      argv[0] != NULL)
    memset(argv[0], 'X', strlen(argv[0]));
  if (chosen != NULL && strcmp(chosen, "library-constructor") == 0)
    overflow_early();
}
