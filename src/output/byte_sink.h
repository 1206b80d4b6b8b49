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
};

void sink_write(ByteSink& sink, const void* data, std::size_t size);
void sink_byte(ByteSink& sink, std::uint8_t byte);
// Writes out what is buffered; false once any write has failed.
bool sink_flush(ByteSink& sink);
