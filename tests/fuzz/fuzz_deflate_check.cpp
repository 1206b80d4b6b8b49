// The PNG loader's check of a raw deflate stream against zlib itself: a
// stream the check passes for `expected` bytes is one zlib inflates to
// exactly that many, using all of it, and libdeflate then gives the same
// bytes. (The check may refuse streams zlib takes: those go to zlib.)
//
// Input: two bytes of a length to try besides zlib's own, then the stream.

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "pipeline/decode/deflate_check.h"

namespace {

constexpr std::size_t MAX_OUT = 1 << 20;

// zlib's answer: the bytes, when it inflates the whole stream without a fault.
bool zlib_inflate(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out) {
  out.assign(MAX_OUT, 0);
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return false;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(n);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  int code = inflate(&z, Z_FINISH);
  bool whole = code == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  return whole;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t other = std::size_t{data[0]} << 8 | data[1];
  data += 2;
  size -= 2;
  std::vector<std::uint8_t> inflated;
  const bool zlib_takes = zlib_inflate(data, size, inflated);
  for (std::size_t expected : {inflated.size(), other}) {
    if (!deflate_stream_checks(data, size, expected)) continue;
    FUZZ_CHECK(zlib_takes && expected == inflated.size());
    std::vector<std::uint8_t> out(expected + 1);
    std::size_t got = 0;
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    FUZZ_CHECK(d != nullptr);
    libdeflate_result result = libdeflate_deflate_decompress(d, data, size, out.data(), out.size(), &got);
    libdeflate_free_decompressor(d);
    FUZZ_CHECK(result == LIBDEFLATE_SUCCESS && got == expected);
    FUZZ_CHECK(std::memcmp(out.data(), inflated.data(), expected) == 0);
  }
  return 0;
}
