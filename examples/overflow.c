/* A stack-protected program that copies its first argument into an
 * eight-byte buffer. A short argument is fine; a long one overwrites the
 * guard value, and the check on the way out calls the failure handler. */
#include <stdio.h>
#include <string.h>

static void greet(const char *name) {
  char buffer[8];
  size_t n = strlen(name);
  for (size_t i = 0; i <= n; ++i)
    ((volatile char *)buffer)[i] = name[i];
  printf("hello, %s\n", buffer);
}

int main(int argc, char **argv) {
  greet(argc > 1 ? argv[1] : "world");
  return 0;
}
