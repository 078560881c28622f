#include "sys/free_memory.h"

#include <malloc/malloc.h>

namespace quillaven {

// Every zone (nullptr), as much as it can give (0).
void release_free_memory() { (void)::malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace quillaven
