/* A vendor's library that links the handler's archive itself, one of two
 * in the same program (built twice, VENDOR naming each). With
 * VICTIM_DAMAGE_BEFORE_MAIN=VENDOR its constructor damages its stack. */
#include <stdlib.h>
#include <string.h>

/* Read at run time: with a constant bound, clang keeps only the stores
 * that stay inside the array. */
static volatile size_t overflow_length = 64;

__attribute__((noinline)) static void overflow_in_vendor(void) {
  char buffer[8];
  for (size_t i = 0; i < overflow_length; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

__attribute__((constructor)) static void damage_in_vendor_constructor(void) {
  const char *chosen = getenv("VICTIM_DAMAGE_BEFORE_MAIN");
  if (chosen != NULL && strcmp(chosen, VENDOR) == 0)
    overflow_in_vendor();
}
