#include "output/byte_sink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The smallest allocation ahead, so that a small file takes one call.
constexpr std::uint64_t SMALLEST_ALLOCATION = 1 << 20;

// Allocates at least up to `end`, doubling what is allocated so that a file
// of any size takes few calls, and never past the limit.
void allocate_up_to(ByteSink& sink, std::uint64_t end) {
  if (sink.allocated >= sink.allocate_limit) {
    sink.allocate_ahead = false;
    return;
  }
  std::uint64_t length = sink.allocated == 0 ? sink.allocate_from : sink.allocated;
  if (length < SMALLEST_ALLOCATION) length = SMALLEST_ALLOCATION;
  if (length < end - sink.allocated) length = end - sink.allocated;
  if (length > sink.allocate_limit - sink.allocated) length = sink.allocate_limit - sink.allocated;
  // Any refusal (no fallocate here, a full disk, a file-size limit) only
  // ends the allocating: the writes themselves report what matters.
  int result;
  do {
    result = ::fallocate(sink.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(sink.allocated), static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    sink.allocate_ahead = false;
    return;
  }
  sink.allocated += length;
}

void write_all(ByteSink& sink, const std::uint8_t* data, std::size_t size) {
  if (sink.error != 0) return;
  if (sink.fd < 0) {
    sink.memory.insert(sink.memory.end(), data, data + size);
    return;
  }
  if (sink.allocate_ahead && sink.written + size > sink.allocated) allocate_up_to(sink, sink.written + size);
  while (size > 0) {
    ssize_t n = ::write(sink.fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink.error = errno;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    sink.written += static_cast<std::uint64_t>(n);
  }
}

}  // namespace

void sink_write(ByteSink& sink, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (sink.used + size <= OUTPUT_BUFFER_SIZE) {
    std::memcpy(sink.buffer + sink.used, bytes, size);
    sink.used += size;
    return;
  }
  write_all(sink, sink.buffer, sink.used);
  sink.used = 0;
  if (size >= OUTPUT_BUFFER_SIZE) {
    write_all(sink, bytes, size);
  } else {
    std::memcpy(sink.buffer, bytes, size);
    sink.used = size;
  }
}

void sink_byte(ByteSink& sink, std::uint8_t byte) {
  if (sink.used == OUTPUT_BUFFER_SIZE) {
    write_all(sink, sink.buffer, sink.used);
    sink.used = 0;
  }
  sink.buffer[sink.used++] = byte;
}

bool sink_flush(ByteSink& sink) {
  write_all(sink, sink.buffer, sink.used);
  sink.used = 0;
  return sink.error == 0;
}
