#pragma once
// The compose run for the common kinds of request, with the base streamed:
// decoded a band of rows at a time, each band blended with the person rows
// that fall in it and handed to the encoder, so that no raster of the base's
// size exists. The result line, the exit status and the files on disk are
// the whole-raster run's for every request it takes, failures included.
//
// It takes a request only when it can be sure of that: a single-scan JPEG
// or plain PNG base that is a regular file, a person that is a regular file,
// PNG or JPEG output of a size the encoder takes, and an output that can be
// written into an unnamed file (O_TMPFILE) in its directory, or, when
// directories are missing, in the deepest one that exists. Anything it
// cannot be sure of beforehand, it leaves untouched to the whole-raster run.
//
// What it learns late it answers as that run would: the base is always
// decoded to its end before any later failure is reported, so a base damaged
// near its end wins over a broken person, a bad box or a failed write; the
// directories are made, and the file named, only once the image is
// complete. A run that fails, or is killed, before that leaves no name and
// no directory behind.

#include <cstdint>
#include <optional>

#include "base/failure.h"
#include "protocol/request.h"

struct StreamedOutcome {
  bool taken = false;              // false: nothing was touched, the whole-raster run must take the request
  std::optional<Failure> failure;  // when taken: the run's failure, with its reason, or none for success
  std::uint32_t width = 0;         // when taken and successful: the canvas's size
  std::uint32_t height = 0;
};

StreamedOutcome compose_streamed(const ComposeRequest& request);
