#include "sys/free_memory.h"

#include <malloc.h>

namespace quillaven {

// glibc: every arena's free pages, not only those at the top of the heap.
void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace quillaven
