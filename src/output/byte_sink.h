#pragma once
// The one write buffer every encoder writes through: OUTPUT_BUFFER_SIZE bytes
// in front of a file descriptor, or, with no descriptor, a byte vector (tests,
// benchmarks, and encoders that must know their length first).

#include <cstddef>
#include <cstdint>
#include <vector>

// Few large writes instead of many small ones.
inline constexpr std::size_t OUTPUT_BUFFER_SIZE = 8192;

struct ByteSink {
  int fd = -1;                        // file to write to; -1 collects into `memory`
  std::vector<std::uint8_t> memory;   // everything written, when fd is -1
  std::uint8_t buffer[OUTPUT_BUFFER_SIZE];
  std::size_t used = 0;
  int error = 0;                      // errno of the first failed write; later writes are dropped

  // Allocating the file's blocks ahead of the writes (fallocate, the file's
  // size kept), from `allocate_from` bytes on, never past `allocate_limit`;
  // off again once that is reached or after the first allocation the file
  // system refuses, and the writes carry on without.
  // The file that replaces another is written this way: a file whose blocks
  // are all allocated is not written out by the rename that replaces the old
  // one (ext4 writes a replacing file out at once when its blocks are still
  // to be allocated). The blocks past the end go when the file is finished.
  bool allocate_ahead = false;
  std::uint64_t allocate_from = 0;    // the first allocation's length; later ones double what is allocated
  std::uint64_t allocate_limit = 0;   // never allocated past this offset: no more than the replaced file held
                                      // nor than the image can take
  std::uint64_t written = 0;          // bytes written to fd
  std::uint64_t allocated = 0;        // bytes of fd allocated from offset 0
};

void sink_write(ByteSink& sink, const void* data, std::size_t size);
void sink_byte(ByteSink& sink, std::uint8_t byte);
// Writes out what is buffered; false once any write has failed.
bool sink_flush(ByteSink& sink);
