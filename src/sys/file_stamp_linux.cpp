// The stat times as Linux names them.
#include "sys/file_stamp.h"

namespace quillaven {

struct timespec stat_modified_time(const struct stat& st) { return st.st_mtim; }
struct timespec stat_changed_time(const struct stat& st) { return st.st_ctim; }

}  // namespace quillaven
