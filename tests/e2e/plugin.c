/* A stack-protected plugin (or vendor library) that links the handler's
 * archive itself, opened with dlopen by a program that does not. */
#include <stddef.h>

/* Read at run time: with a constant bound, clang keeps only the stores
 * that stay inside the array. */
static volatile size_t overflow_length = 64;

__attribute__((noinline)) static void overflow_in_plugin(void) {
  char buffer[8];
  for (size_t i = 0; i < overflow_length; ++i)
    ((volatile char *)buffer)[i] = 'A';
}

void plugin_run(void) { overflow_in_plugin(); }
