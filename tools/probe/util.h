// Small helpers of the sandbox: files, time, Unix sockets by path.
#ifndef TAVRIN_PROBE_UTIL_H
#define TAVRIN_PROBE_UTIL_H

#include <sys/types.h>

#include <string>

namespace tavrin::probe {

std::string errno_text(const char *what);
long long now_ms();

bool write_file(const std::string &path, const std::string &text);
// The file's bytes from offset from on; empty where it cannot be read.
std::string read_file(const std::string &path, off_t from = 0);
off_t file_size(const std::string &path);

// A new directory /tmp/PREFIX.XXXXXX, or "" with errno set.
std::string make_temp_dir(const char *prefix);
// Removes a directory and all below it (not following links).
void remove_tree(const std::string &path);

// One datagram to the socket at path, with send's flags; false if it was
// not sent.
bool send_datagram(const std::string &path, const std::string &text,
                   int flags = 0);

// One record over a new stream connection to the socket at path, ended
// by a line feed; false if it was not all sent.
bool send_stream_record(const std::string &path, const std::string &text);

// Whether a record is one of the probe's own (fillers, floods, marks),
// in any of the forms a logger gives back.
bool is_probe_record(const std::string &record);
extern const char probe_tag[]; // "tavrin-probe"

} // namespace tavrin::probe

#endif
