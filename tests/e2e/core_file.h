// What a core file says about the threads of the process that left it,
// read from its ELF notes: one NT_PRSTATUS note per thread, the first for
// the thread that took the fatal signal.
#ifndef TAVRIN_TESTS_E2E_CORE_FILE_H
#define TAVRIN_TESTS_E2E_CORE_FILE_H

#include <string>
#include <vector>

namespace e2e {

struct CoreThread {
  long tid;
  int signal; // the signal it was taking, 0 for none
};

struct CoreFile {
  bool readable = false;
  std::string error;               // why not
  std::vector<CoreThread> threads; // in the order of the notes
};

// Reads 32- and 64-bit little-endian cores (x86-64 and ARM).
CoreFile read_core(const std::string &path);

} // namespace e2e

#endif
