// Lets a test make the file system's size query fail for one name, which no
// real file can be made to do while it still opens, and act at the moment the
// library asks it (after the library has opened the file, before it reads
// it). The program is linked with --wrap=stat, so every call of stat, the
// library's included, comes here.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

const char *VelTestUnstatable = nullptr;
void (*VelTestBeforeStat)(const char *path) = nullptr;

extern "C" int __real_stat(const char *path, struct stat *info);

extern "C" int __wrap_stat(const char *path, struct stat *info) {
    if (VelTestBeforeStat != nullptr) {
        VelTestBeforeStat(path);
    }
    if (VelTestUnstatable != nullptr && std::strcmp(path, VelTestUnstatable) == 0) {
        errno = EIO;
        return -1;
    }
    return __real_stat(path, info);
}
