/*
 * Works out from an ELF file on disk, without running it, whose stack-smashing handler its calls
 * would reach. inspect_object has load read the file into an Image, with what its symbol tables
 * and dynamic section say, and passes that to verdict. Most cases are settled from the Image
 * alone; an executable that calls a handler it does not define goes on to from_needed, which loads
 * its NEEDED libraries in order through the same load. A handler counts as ours when its format
 * string is found in the file's bytes.
 */
#include "object.h"

#include <elf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace tavrin::probe {

namespace {

// The handler's own format for its record: in the file, the handler linked
// into it is ours.
const char our_signature[] = "%s%s%s()";

// Whole names are compared, so a longer symbol such as __stack_chk_fail_local does not count as an
// entry point.
const char *const entry_points[] = {"__stack_chk_fail",
                                    "__stack_smash_handler"};

// What the symbol tables say of the two entry points.
struct Symbols {
  // Gathered over both entry points and every symbol table in the file, so both flags can be set
  // at once. verdict looks at this one first.
  bool defined = false;
  bool undefined = false;
};

// The parts of the file a verdict needs, for either class of ELF.
struct Image {
  // The whole file is kept, since holds searches all of it and not just the tables.
  std::vector<char> bytes;
  bool is_64 = false;
  unsigned type = 0;
  bool has_interpreter = false;
  // In the order of the file's dynamic section, which from_needed relies on to tell which
  // definition comes first.
  std::vector<std::string> needed;
  std::vector<std::string> search_path; // DT_RUNPATH, else DT_RPATH
  Symbols symbols;
};

template <typename T> bool read_at(const Image &image, size_t offset, T &out) {
  // Written as a subtraction because offset + sizeof out could wrap round for a huge offset in a
  // damaged header. The first test keeps the subtraction from going below zero.
  if (offset > image.bytes.size() || image.bytes.size() - offset < sizeof out)
    return false;
  // Copied, not read through a cast pointer, as the offset need not be aligned for T.
  memcpy(&out, image.bytes.data() + offset, sizeof out);
  return true;
}

std::string string_at(const Image &image, size_t table, size_t size,
                      size_t offset) {
  // An offset outside the table gives an empty string, which matches no entry point. strnlen below
  // stops at the table's end if the name has no terminator.
  if (table > image.bytes.size() || size > image.bytes.size() - table ||
      offset >= size)
    return "";
  const char *start = image.bytes.data() + table + offset;
  return std::string(start, strnlen(start, size - offset));
}

bool is_entry_point(const std::string &name) {
  for (const char *entry : entry_points)
    if (name == entry)
      return true;
  return false;
}

template <typename Ehdr, typename Phdr, typename Shdr, typename Sym,
          typename Dyn>
bool read_tables(Image &image, std::string &error) {
  Ehdr header;
  if (!read_at(image, 0, header)) {
    error = "cut short";
    return false;
  }
  image.type = header.e_type;
  // A program header that cannot be read is passed over, whereas a section header cut short below
  // fails the file, because the symbols are found through the sections.
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr program;
    if (read_at(image, header.e_phoff + i * sizeof(Phdr), program) &&
        program.p_type == PT_INTERP)
      image.has_interpreter = true;
  }
  // All headers are read before any is used, since sh_link may name a section that comes later in
  // the table.
  std::vector<Shdr> sections(header.e_shnum);
  for (unsigned i = 0; i < header.e_shnum; ++i)
    if (!read_at(image, header.e_shoff + i * sizeof(Shdr), sections[i])) {
      error = "its section headers are cut short";
      return false;
    }
  for (const Shdr &section : sections) {
    // For symbol tables and the dynamic section, sh_link is the index of their string table. An
    // index out of range must not reach the vector.
    if (section.sh_link >= sections.size())
      continue;
    const Shdr &strings = sections[section.sh_link];
    if (section.sh_type == SHT_SYMTAB || section.sh_type == SHT_DYNSYM) {
      for (size_t at = 0; at + sizeof(Sym) <= section.sh_size;
           at += sizeof(Sym)) {
        Sym symbol;
        if (!read_at(image, section.sh_offset + at, symbol))
          break;
        std::string name = string_at(image, strings.sh_offset, strings.sh_size,
                                     symbol.st_name);
        if (!is_entry_point(name))
          continue;
        // An undefined symbol is a reference to be bound elsewhere; one with a section is a
        // definition in this file.
        if (symbol.st_shndx == SHN_UNDEF)
          image.symbols.undefined = true;
        else
          image.symbols.defined = true;
      }
    } else if (section.sh_type == SHT_DYNAMIC) {
      for (size_t at = 0; at + sizeof(Dyn) <= section.sh_size;
           at += sizeof(Dyn)) {
        Dyn entry;
        if (!read_at(image, section.sh_offset + at, entry) ||
            entry.d_tag == DT_NULL)
          break;
        // Looked up for every tag, though the value is a string offset only for the tags tested
        // below. For the others the text is dropped.
        std::string text = string_at(image, strings.sh_offset, strings.sh_size,
                                     entry.d_un.d_val);
        // DT_RUNPATH replaces whatever was stored, and DT_RPATH is taken only while nothing is, so
        // the run path wins in either order. The text may be a list with colons, which
        // find_library splits.
        if (entry.d_tag == DT_NEEDED)
          image.needed.push_back(text);
        else if (entry.d_tag == DT_RUNPATH ||
                 (entry.d_tag == DT_RPATH && image.search_path.empty()))
          image.search_path = {text};
      }
    }
  }
  return true;
}

bool holds(const Image &image, const char *text) {
  auto end = image.bytes.end();
  // The + 1 includes the terminating zero, so a longer string that merely begins with text does
  // not match.
  return std::search(image.bytes.begin(), end, text, text + strlen(text) + 1) !=
         end;
}

// Where in NEEDED a library whose name starts with prefix comes; -1: not.
int needed_at(const Image &image, const std::string &prefix) {
  for (size_t i = 0; i < image.needed.size(); ++i)
    if (image.needed[i].rfind(prefix, 0) == 0)
      return static_cast<int>(i);
  return -1;
}

// Declared ahead because from_needed, which comes before its definition, loads libraries with it.
bool load(const std::string &path, Image &image, std::string &error);

// Where the dynamic linker would find a NEEDED library of the object at
// 'from': its run path ($ORIGIN its directory), LD_LIBRARY_PATH, the
// multiarch and plain directories, and the cross toolchain's sysroot.
std::string find_library(const Image &image, const std::string &from,
                         const std::string &name) {
  // Keeps the trailing slash: /opt/bin/x gives /opt/bin/. A bare file name gives an empty string,
  // replaced by the current directory.
  std::string origin = from.substr(0, from.find_last_of('/') + 1);
  if (origin.empty())
    origin = "./";
  std::vector<std::string> dirs;
  auto add = [&dirs, &origin](const std::string &list) {
    for (size_t at = 0; at <= list.size();) {
      size_t end = list.find(':', at);
      if (end == std::string::npos)
        end = list.size();
      std::string dir = list.substr(at, end - at);
      for (const char *word : {"$ORIGIN", "${ORIGIN}"})
        for (size_t o; (o = dir.find(word)) != std::string::npos;)
          dir.replace(o, strlen(word), origin);
      if (!dir.empty())
        dirs.push_back(dir);
      at = end + 1;
    }
  };
  for (const std::string &list : image.search_path)
    add(list);
  if (const char *env = getenv("LD_LIBRARY_PATH"))
    add(env);
  // The ELF class alone chooses between the two triplets.
  const char *triplet =
      image.is_64 ? "x86_64-linux-gnu" : "arm-linux-gnueabihf";
  for (const std::string &dir :
       {std::string("/lib/") + triplet, std::string("/usr/lib/") + triplet,
        std::string("/usr/") + triplet + "/lib", std::string("/lib"),
        std::string("/usr/lib")})
    dirs.push_back(dir);
  // The first readable file wins, so the order in which the directories were added above is the
  // order of search.
  for (const std::string &dir : dirs) {
    std::string path = dir + "/" + name;
    if (access(path.c_str(), R_OK) == 0)
      return path;
  }
  return "";
}

// For an executable that does not define the handler: the first of its
// NEEDED libraries, in order, that does, as the dynamic linker's scope
// has them (their own dependencies come after all of these).
ObjectReach from_needed(const Image &image, const std::string &path) {
  ObjectReach out;
  out.read = true;
  for (const std::string &name : image.needed) {
    // Tested before the library is loaded, because the C library defines a handler as well and
    // nothing named after it can win. With ours before libc.so.6 the result is ours_by_order; with
    // the two swapped, the loop ends here.
    if (name.rfind("libc.so", 0) == 0) {
      out.reach = Reach::c_library;
      out.reason = "gets the C library's: no library named before " + name +
                   " in its NEEDED carries a handler (link ours first, or "
                   "preload it: LD_PRELOAD=libtavrin-ssp.so.1)";
      return out;
    }
    std::string found = find_library(image, path, name);
    Image library;
    std::string error;
    // A library that cannot be found or read is passed over, so the answer depends on the
    // libraries present where the probe runs.
    if (found.empty() || !load(found, library, error))
      continue;
    if (!library.symbols.defined)
      continue;
    bool ours = holds(library, our_signature);
    out.reach = ours ? Reach::ours_by_order : Reach::other_handler;
    out.reason = ours ? "takes ours by its link order: its NEEDED names " +
                            name + ", which carries it, before the C library"
                      : "takes a handler that is not ours from " + name +
                            ", named before the C library";
    return out;
  }
  // Reached when no library in NEEDED was seen to carry a handler and none of them is libc.so.
  out.reach = Reach::c_library;
  out.reason = "gets the C library's, unless ours is preloaded "
               "(LD_PRELOAD=libtavrin-ssp.so.1)";
  return out;
}

// The cases are tested in turn and each relies on the earlier ones having returned, so their order
// is part of the result.
ObjectReach verdict(const Image &image, const std::string &path) {
  ObjectReach out;
  out.read = true;
  // A position-independent executable has the same type as a shared object, ET_DYN; its
  // interpreter tells it apart.
  bool executable = image.type == ET_EXEC || image.has_interpreter;
  bool ours_inside = holds(image, our_signature);
  // A static program usually ends here too, as the C library's handler linked into it is a
  // definition like any other. The signature decides whose it is.
  if (image.symbols.defined) {
    out.reach = ours_inside ? Reach::own_copy : Reach::other_handler;
    out.reason =
        ours_inside
            ? (executable ? "carries its own handler, ours: it wins over the C "
                            "library's for the program and the libraries it "
                            "loads"
                          : "carries its own handler, ours: its own calls "
                            "reach that copy however it is loaded")
            : "carries a handler that is not ours (the C library's, linked "
              "in statically?)";
    return out;
  }
  // Must come before the test for no_call, which such a file would also meet, since without
  // symbols it shows no undefined entry point.
  if (!image.symbols.undefined && image.needed.empty() && ours_inside) {
    // A static program stripped of its symbols: known by its text.
    out.reach = Reach::own_copy;
    out.reason = "carries its own handler, ours (a static program, known by "
                 "the handler's text)";
    return out;
  }
  if (!image.symbols.undefined) {
    out.reach = Reach::no_call;
    out.reason = "calls no stack-smashing handler: it was not built with "
                 "-fstack-protector, or nothing in it needed the check";
    return out;
  }
  // The order of this object's own NEEDED does not settle the matter, so libtavrin-ssp in it only
  // adds a note to the reason.
  if (!executable) {
    bool lists_ours = needed_at(image, "libtavrin-ssp.so") >= 0;
    out.reach = Reach::loader_decides;
    out.reason =
        std::string("a shared object that takes the handler from the process: "
                    "the program that loads it binds the first definition in "
                    "its own scope, the C library's unless the program links "
                    "ours first or preloads it") +
        (lists_ours ? " (its NEEDED lists libtavrin-ssp, which does not change "
                      "that)"
                    : "") +
        "; link it with the archive (libtavrin-ssp.a) to carry its own copy";
    return out;
  }
  return from_needed(image, path);
}

// The file at 'path', its tables read; false with the reason where it is
// not an ELF file this reads.
bool load(const std::string &path, Image &image, std::string &error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot be read: " + std::string(strerror(errno));
    return false;
  }
  image.bytes.assign(std::istreambuf_iterator<char>(file),
                     std::istreambuf_iterator<char>());
  // The length test comes first, as it covers the magic number and also the two identification
  // bytes read below.
  if (image.bytes.size() < EI_NIDENT ||
      memcmp(image.bytes.data(), ELFMAG, SELFMAG) != 0) {
    error = "not an ELF file";
    return false;
  }
  // Fields are copied out of the file without swapping their bytes, so a big-endian file would
  // give wrong numbers.
  if (image.bytes[EI_DATA] != ELFDATA2LSB) {
    error = "a big-endian ELF file, which this does not read";
    return false;
  }
  image.is_64 = image.bytes[EI_CLASS] == ELFCLASS64;
  return image.is_64 ? read_tables<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr,
                                   Elf64_Sym, Elf64_Dyn>(image, error)
                     : read_tables<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr,
                                   Elf32_Sym, Elf32_Dyn>(image, error);
}

} // namespace

// A failed load leaves its reason in out.error, which check_objects prints in place of a verdict.
ObjectReach inspect_object(const std::string &path) {
  ObjectReach out;
  Image image;
  if (!load(path, image, out.error))
    return out;
  return verdict(image, path);
}

// Only a settled answer counts. An object whose loader decides, or that calls no handler, is not
// ours here, and --check-object then ends with 1.
bool reach_is_ours(Reach reach) {
  return reach == Reach::own_copy || reach == Reach::ours_by_order;
}

} // namespace tavrin::probe
