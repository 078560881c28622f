// The stat times as macOS names them.
#include "sys/file_stamp.h"

namespace quillaven {

struct timespec stat_modified_time(const struct stat& st) { return st.st_mtimespec; }
struct timespec stat_changed_time(const struct stat& st) { return st.st_ctimespec; }

}  // namespace quillaven
