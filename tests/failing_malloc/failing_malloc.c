// An allocator for tests that refuses allocations on request, preloaded
// (LD_PRELOAD) into runs of the program. VELVANE_FAIL_ALLOCATION names the
// first call to refuse, counting every call of malloc, calloc, realloc and
// the aligned forms from 0; with VELVANE_FAIL_ALLOCATION_ONLY set to 1 only
// that call fails, otherwise it and every later one. With
// VELVANE_FAIL_ALLOCATION_FROM_SIZE, every call for that many bytes or more
// fails as well (the C++ runtime's emergency pool for exceptions, taken at
// the start, is one such). A refused call returns
// a null pointer with errno ENOMEM, as an exhausted heap does; the others go
// to the C library's own allocator.

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* block, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);

static long long first_refused = -1;  // -1: refuse nothing
static int only_that_one;
static long long smallest_refused = -1;  // -1: refuse no size
static long long calls;
static int read_settings;

static long long parse(const char* text) {
  long long value = 0;
  if (text == NULL || *text == '\0') return -1;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (*text - '0');
  return value;
}

// Whether this call is refused; the settings are read at the first call
// (getenv takes no memory).
static int refuse(size_t size) {
  if (!read_settings) {
    read_settings = 1;
    first_refused = parse(getenv("VELVANE_FAIL_ALLOCATION"));
    only_that_one = parse(getenv("VELVANE_FAIL_ALLOCATION_ONLY")) == 1;
    smallest_refused = parse(getenv("VELVANE_FAIL_ALLOCATION_FROM_SIZE"));
  }
  long long call = calls++;
  if (smallest_refused >= 0 && size >= (unsigned long long)smallest_refused) {
    errno = ENOMEM;
    return 1;
  }
  if (first_refused < 0 || call < first_refused || (only_that_one && call != first_refused)) return 0;
  errno = ENOMEM;
  return 1;
}

void* malloc(size_t size) { return refuse(size) ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return refuse(count * size) ? NULL : __libc_calloc(count, size); }
void* realloc(void* block, size_t size) { return refuse(size) ? NULL : __libc_realloc(block, size); }
void* memalign(size_t alignment, size_t size) { return refuse(size) ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return refuse(size) ? NULL : __libc_memalign(alignment, size); }
int posix_memalign(void** result, size_t alignment, size_t size) {
  if (refuse(size)) return ENOMEM;
  void* block = __libc_memalign(alignment, size);
  if (block == NULL) return ENOMEM;
  *result = block;
  return 0;
}
