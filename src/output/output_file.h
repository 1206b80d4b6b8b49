#pragma once
// The file an image is encoded into, and how it takes the output's name.
//
// A regular file, new or replacing one, is written into a file without a
// name (O_TMPFILE) in the output's directory and given its name only when
// the image is complete: a failed or killed run leaves no name behind, and an
// existing file stays whole until the new one replaces it in one rename. A
// replacing file takes the old file's owner, group, permission bits and
// access ACL where the process may set them, and is never readable by anyone
// but its new owner who could not read the old file. Where the file system
// has no unnamed files, a named temporary file ".<name>.velvane-XXXXXX" takes
// its place; every signal whose default action ends the process removes it
// first (SIGKILL cannot).
//
// A replacing file has its blocks allocated as it is written (see ByteSink's
// allocate_ahead), so that the rename over the old file does not make the
// file system write the new one out at once; never more than the old file
// held (st_blocks) nor than the image can take. The allocation past the
// file's end goes when it is finished; the bytes are the same either way.
//
// Written in place instead, as opening the path for writing would: anything
// but a regular file (a device, a FIFO, a dangling link, a name ending in
// "/", "." or ".."), and an existing file that the process may write but
// whose name it cannot replace: its directory takes no new file from it (no
// write permission, or a sticky directory that keeps it from replacing
// another user's file), keeps every name made in it (append-only or
// immutable, where a temporary name could never go again), or the file is
// mounted there (a bind mount) or append-only or immutable itself. In a
// directory that keeps its names a new file is only ever linked under its
// own name; one that would need a temporary name is refused (EPERM) first.
//
// The directory is held open (O_PATH) beside the new file; where the process
// may open no second descriptor, it is reached by its path instead.

#include <string>

#include "base/os_result.h"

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
  int directory_fd = -1;   // the target's directory (O_PATH) for the temporary and final names; -1: by `directory`
  std::string directory;   // the target's path up to its name ("" or ending in "/")
  std::string name;        // the target's name in that directory
  std::string temporary;   // the temporary name there, once it exists
  bool replacing = false;  // a file of that name existed when the run began
  bool names_kept = false; // the directory is append-only (or immutable): no name made there can go again
  bool allocate_ahead = false;      // a replacing temporary file: its blocks are allocated as it is written
  unsigned long long old_size = 0;  // the replaced file's size, when replacing: the likely size of the new one
  unsigned long long old_allocated = 0;  // the bytes of blocks the replaced file held (st_blocks * 512)
};


// Opens the file the image goes into: the file, or the errno to report
// (EINVAL for a path holding a NUL byte; write_output refuses those first
// with its own text).
OsResult<OutputFile> open_output_file(const std::string& path, TemporaryKind kind);

// Gives the complete image its name and closes everything, or the errno.
// After a failure no temporary name is left.
OsResult<void> finish_output_file(OutputFile& file);

// After a failed encode: closes everything and removes the temporary name.
// A file written in place stays as far as it was written.
void abandon_output_file(OutputFile& file);
