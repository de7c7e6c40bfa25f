// Drives the runtime's syslog with any ident, format and arguments, its
// system calls answered here (nothing reaches a logger or a console), and
// checks the bytes it sends against a plain model of the record: the
// priority, "ident[pid]: ", the text with %s and %% alone converted, each
// control byte a '?', at most 24 pieces (the last kept for a stream's NUL),
// and on the console the record without its priority, ended by "\r\n".
//
// Input: a flag byte (bit 0: the logger is a stream; bit 1: LOG_PID;
// bit 2: no ident, so the program name; bit 3: no logger, so the console),
// a priority byte, then the ident, the format and four arguments, each
// ended by a NUL.

#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tavrin/ssp.h>

#include "fake_kernel.h"
#include "libc/aliases.h"

namespace {

using fake::kernel;

std::string joined(const std::vector<std::string> &pieces, size_t from) {
  std::string out;
  for (size_t i = from; i < pieces.size(); ++i)
    out += pieces[i];
  return out;
}

bool is_control(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The record as pieces, as plainly as it can be said.
struct Model {
  std::vector<std::string> pieces;
  void shown(const std::string &text) {
    std::string run;
    for (char c : text) {
      if (!is_control(c)) {
        run += c;
        continue;
      }
      if (!run.empty())
        pieces.push_back(run);
      run.clear();
      pieces.push_back("?");
    }
    if (!run.empty())
      pieces.push_back(run);
  }
};

// How many arguments the format takes: %s each; %% none.
int conversions(const std::string &format) {
  int n = 0;
  for (size_t i = 0; i + 1 < format.size(); ++i)
    if (format[i] == '%' && (format[i + 1] == 's' || format[i + 1] == '%')) {
      n += format[i + 1] == 's';
      ++i;
    }
  return n;
}

std::vector<std::string> model(int priority, const std::string &ident,
                               bool with_pid, const std::string &format,
                               const std::vector<std::string> &args) {
  Model m;
  if ((priority & LOG_FACMASK) == 0)
    priority |= LOG_USER;
  m.pieces.push_back("<" + std::to_string(priority & 0x3ff) + ">");
  m.shown(ident);
  m.pieces.push_back(with_pid ? "[4242]: " : ": ");
  std::string run;
  size_t next_arg = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() &&
        (format[i + 1] == 's' || format[i + 1] == '%')) {
      m.shown(run);
      run.clear();
      if (format[i + 1] == '%')
        run = "%";
      else
        m.shown(args[next_arg++]);
      ++i;
    } else {
      run += format[i];
    }
  }
  m.shown(run);
  if (m.pieces.size() > 23)
    m.pieces.resize(23);
  return m.pieces;
}

// Exactly the bytes, in a block of their own, so a read past the NUL shows.
char *exact_copy(const std::string &text) {
  char *copy = static_cast<char *>(malloc(text.size() + 1));
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  unsigned flags = data[0];
  int priority = data[1];
  std::vector<std::string> fields;
  std::string field;
  for (size_t i = 2; i < size; ++i) {
    if (data[i] == 0) {
      fields.push_back(field);
      field.clear();
    } else {
      field += static_cast<char>(data[i]);
    }
  }
  fields.push_back(field);
  fields.resize(6);
  std::vector<std::string> args(fields.begin() + 2, fields.end());
  if (conversions(fields[1]) > 4)
    return 0;

  kernel = fake::Kernel{};
  kernel.stream = (flags & 1) != 0;
  kernel.no_logger = (flags & 8) != 0;
  bool with_pid = (flags & 2) != 0;
  bool no_ident = (flags & 4) != 0;
  char *ident = exact_copy(fields[0]);
  char *format = exact_copy(fields[1]);
  char *arg[4];
  for (int i = 0; i < 4; ++i)
    arg[i] = exact_copy(args[static_cast<size_t>(i)]);

  __GI_openlog(no_ident ? nullptr : ident, (with_pid ? LOG_PID : 0) | LOG_CONS,
               LOG_USER);
  __GI_syslog_known(4242, priority, format, arg[0], arg[1], arg[2], arg[3]);

  std::vector<std::string> expected =
      model(priority, no_ident ? std::string(__tavrin_progname) : fields[0],
            with_pid, fields[1], args);
  if (kernel.no_logger) {
    if (!kernel.received.empty() ||
        kernel.console != joined(expected, 1) + "\r\n")
      abort();
    for (size_t i = 0; i + 2 < kernel.console.size(); ++i)
      if (is_control(kernel.console[i]))
        abort();
  } else {
    if (!kernel.console.empty())
      abort();
    std::string wire =
        joined(expected, 0) + (kernel.stream ? std::string(1, '\0') : "");
    if (kernel.received != wire || kernel.sendmsg_calls != 1)
      abort();
    for (size_t i = 0; i + (kernel.stream ? 1 : 0) < kernel.received.size();
         ++i)
      if (is_control(kernel.received[i]))
        abort();
  }
  free(ident);
  free(format);
  for (char *a : arg)
    free(a);
  return 0;
}
