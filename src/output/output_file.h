#pragma once
// The file an image is encoded into, and how it takes the output's name.
//
// A regular file, new or replacing one, is written into a file without a
// name (O_TMPFILE) in the output's directory and given its name only when
// the image is complete: a failed or killed run leaves no name behind, and an
// existing file stays whole until the new one replaces it in one rename. A
// replacing file takes the old file's owner, group, permission bits and
// access ACL where the process may set them, and is never readable by anyone
// but its new owner who could not read the old file. Where the file system has no unnamed files, a named
// temporary file ".<name>.velvane-XXXXXX" takes its place; SIGTERM, SIGINT
// and SIGHUP remove it before they end the process (SIGKILL cannot).
//
// A replacing file has its blocks allocated as it is written (see ByteSink's
// allocate_ahead), so that the rename over the old file does not make the
// file system write the new one out at once. The allocation past the file's
// end goes when it is finished; the bytes are the same either way.
//
// Written in place instead, as opening the path for writing would: anything
// but a regular file (a device, a FIFO, a dangling link, a name ending in
// "/", "." or ".."), and an existing file whose directory takes no new file
// from this process (no write permission, or a sticky directory that keeps
// it from replacing another user's file) but which the process may write.

#include <string>
#include <variant>

// How the complete image gets its name. The program uses Unnamed, which
// falls back to Named by itself; tests ask for Named to reach that fallback
// on file systems that have unnamed files.
// UnnamedOnly opens the file only where Unnamed would open an unnamed file,
// and otherwise returns an errno having touched nothing: for a run that
// writes the image while it is still being made (src/main/compose_streamed.h).
enum class TemporaryKind { Unnamed, Named, UnnamedOnly };

struct OutputFile {
  enum class Mode { InPlace, Unnamed, Named };
  Mode mode = Mode::InPlace;
  int fd = -1;             // where the encoder writes
  int directory_fd = -1;   // the target's directory (O_PATH), for the temporary and the final names
  std::string name;        // the target's name in that directory
  std::string temporary;   // the temporary name there, once it exists
  bool replacing = false;  // a file of that name existed when the run began
  bool allocate_ahead = false;      // a replacing temporary file: its blocks are allocated as it is written
  unsigned long long old_size = 0;  // the replaced file's size, when replacing: the likely size of the new one
};

// Opens the file the image goes into: the file, or the errno to report
// (EINVAL for a path holding a NUL byte; write_output refuses those first
// with its own text).
[[nodiscard]] std::variant<OutputFile, int> open_output_file(const std::string& path, TemporaryKind kind);

// Gives the complete image its name and closes everything: 0 or the errno.
// After a failure no temporary name is left.
[[nodiscard]] int finish_output_file(OutputFile& file);

// After a failed encode: closes everything and removes the temporary name.
// A file written in place stays as far as it was written.
void abandon_output_file(OutputFile& file);
