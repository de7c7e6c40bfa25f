// Which handler a program or shared object's stack-protector calls reach,
// read from the file alone: its own copy, ours by its link order, the C
// library's, or whatever the program that loads it binds first.
#ifndef TAVRIN_PROBE_OBJECT_H
#define TAVRIN_PROBE_OBJECT_H

#include <string>

namespace tavrin::probe {

enum class Reach {
  own_copy,       // defines the handler, ours, and its own calls reach it
  ours_by_order,  // an executable whose NEEDED names our library first
  c_library,      // an executable that binds the C library's (or none)
  loader_decides, // a shared object: the loading program's scope binds first
  other_handler,  // defines a handler that is not ours
  no_call,        // never calls a handler: not stack-protected
};

struct ObjectReach {
  bool read = false; // false: not an ELF file this can read
  std::string error; // why not
  Reach reach = Reach::no_call;
  std::string reason; // one line, for the user
};

ObjectReach inspect_object(const std::string &path);

// Whether the handler is ours wherever the object runs, as --check-object
// exits 0 for.
bool reach_is_ours(Reach reach);

} // namespace tavrin::probe

#endif
