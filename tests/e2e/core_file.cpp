/*
 * Loads a whole ELF core into memory and collects a thread id and signal from each NT_PRSTATUS
 * note. read_core checks the identification bytes and picks the 32- or 64-bit structures;
 * read_notes then walks the note segments, and add_thread decodes one descriptor. Failures come
 * back as text in the result's error, with readable left false.
 */
#include "core_file.h"

#include <elf.h>
#include <string.h>

#include <fstream>
#include <iterator>

namespace e2e {
namespace {

template <typename T> bool load(const std::string &bytes, size_t at, T &out) {
  // The first test keeps the unsigned subtraction from wrapping when the offset lies past the end.
  if (at > bytes.size() || bytes.size() - at < sizeof out)
    return false;
  memcpy(&out, bytes.data() + at, sizeof out);
  return true;
}

size_t align4(size_t n) { return (n + 3) & ~size_t{3}; }

// struct elf_prstatus: the signal info (three ints), pr_cursig (a short),
// then pr_sigpend and pr_sighold (two longs of the core's word size), then
// pr_pid. Only the offsets differ between the two word sizes.
bool add_thread(const std::string &bytes, size_t desc, size_t size, size_t word,
                CoreFile &core) {
  // 16 + 2 * 8 = 32 in a 64-bit core, 16 + 2 * 4 = 24 in a 32-bit one.
  const size_t pid_at = 16 + 2 * word;
  if (size < pid_at + 4)
    return false;
  short cursig = 0;
  int pid = 0;
  // Neither result needs checking: the caller has bounded the descriptor by the file, and the size
  // test above covers both fields.
  load(bytes, desc + 12, cursig);
  load(bytes, desc + pid_at, pid);
  core.threads.push_back({pid, cursig});
  return true;
}

template <typename Ehdr, typename Phdr, typename Nhdr>
void read_notes(const std::string &bytes, CoreFile &core) {
  constexpr size_t word = sizeof(Ehdr) == sizeof(Elf64_Ehdr) ? 8 : 4;
  Ehdr header;
  if (!load(bytes, 0, header)) {
    core.error = "the ELF header is cut short";
    return;
  }
  if (header.e_type != ET_CORE) {
    core.error = "not a core file";
    return;
  }
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Phdr segment;
    if (!load(bytes, header.e_phoff + i * sizeof(Phdr), segment)) {
      core.error = "program headers cut short";
      return;
    }
    if (segment.p_type != PT_NOTE)
      continue;
    size_t at = segment.p_offset;
    size_t end = at + segment.p_filesz;
    while (at + sizeof(Nhdr) <= end) {
      Nhdr note;
      load(bytes, at, note);
      // Name and descriptor are each padded to four bytes: a 5-byte name takes 8.
      size_t desc = at + sizeof(Nhdr) + align4(note.n_namesz);
      if (desc + note.n_descsz > bytes.size()) {
        core.error = "a note runs past the end of the file";
        return;
      }
      if (note.n_type == NT_PRSTATUS &&
          !add_thread(bytes, desc, note.n_descsz, word, core)) {
        core.error = "an NT_PRSTATUS note too short";
        return;
      }
      at = desc + align4(note.n_descsz);
    }
  }
  // Reached only after every segment is walked, so an error may leave threads already collected; a
  // core without notes is readable with none.
  core.readable = true;
}

} // namespace

CoreFile read_core(const std::string &path) {
  CoreFile core;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    core.error = "cannot open " + path;
    return core;
  }
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  // The size test comes first because the branches below index into these bytes.
  if (bytes.size() < EI_NIDENT || memcmp(bytes.data(), ELFMAG, SELFMAG) != 0) {
    core.error = "not an ELF file";
  } else if (bytes[EI_DATA] != ELFDATA2LSB) {
    core.error = "not little-endian";
  } else if (bytes[EI_CLASS] == ELFCLASS64) {
    read_notes<Elf64_Ehdr, Elf64_Phdr, Elf64_Nhdr>(bytes, core);
  } else if (bytes[EI_CLASS] == ELFCLASS32) {
    read_notes<Elf32_Ehdr, Elf32_Phdr, Elf32_Nhdr>(bytes, core);
  } else {
    core.error = "unknown ELF class";
  }
  return core;
}

} // namespace e2e
