// The host files of a download: the size as the file system reports it, and
// an open that takes regular files only. Shared by every backend: they need
// only the C runtime and, outside Windows, the POSIX file interface.
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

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

// Only a regular file has a content that ends and a size that means it: a
// directory, a pipe or a device either fails to read, never ends (/dev/zero)
// or blocks (a FIFO without a writer blocks in the open itself). Such a name
// is refused by its type before it is opened, since opening a device can have
// effects of its own (a terminal's modem lines); the type is checked again on
// the open descriptor, which is what is read, in case the name has changed
// meanwhile.
std::FILE *OpenHostFile(const char *path) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_stat64(path, &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        return nullptr;
    }
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr) {
        return nullptr;
    }
    if (_fstat64(_fileno(file), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) {
        std::fclose(file);
        return nullptr;
    }
    return file;
#else
    struct stat info;
    // A failed query by name says nothing for certain (the descriptor's
    // decides below); only a known other type refuses here.
    if (stat(path, &info) == 0 && !S_ISREG(info.st_mode)) {
        return nullptr;
    }
    // Non-blocking, so that a name that has become a FIFO meanwhile cannot
    // hold the open; a regular file reads the same either way.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "rb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

} // namespace platform
