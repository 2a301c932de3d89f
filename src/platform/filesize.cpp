// The size of a host file as the file system reports it. Shared by every
// backend: it needs only the C runtime.
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>

namespace platform {

bool HostFileSize(const char *path, std::int64_t *size) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_stat64(path, &info) != 0) {
        return false;
    }
#else
    struct stat info;
    if (stat(path, &info) != 0) {
        return false;
    }
#endif
    *size = static_cast<std::int64_t>(info.st_size);
    return true;
}

} // namespace platform
