#include "output/byte_sink.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace {

void write_all(ByteSink& sink, const std::uint8_t* data, std::size_t size) {
  if (sink.error != 0) return;
  if (sink.fd < 0) {
    sink.memory.insert(sink.memory.end(), data, data + size);
    return;
  }
  while (size > 0) {
    ssize_t n = ::write(sink.fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink.error = errno;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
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
