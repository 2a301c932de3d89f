// The host files of a download: the size as the file system reports it, and
// an open that takes regular files only. Shared by every backend: they need
// only the C runtime and, outside Windows, the POSIX file interface.
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <io.h>
#else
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

// A FIFO opened for writing waits for a reader; opened non-blocking it fails
// at once instead (ENXIO), which is the answer wanted. Once open it is made
// blocking again, so that a reader that is slow to take the data only slows
// the writes. A regular file is not emptied here: the caller does that once
// it knows the data will come.
std::FILE *OpenTargetFile(const char *path, bool create) {
#if defined(_WIN32)
    struct _stat64 info;
    const bool exists = _stat64(path, &info) == 0;
    if (exists && (info.st_mode & _S_IFMT) == _S_IFDIR) {
        return nullptr;
    }
    if (!exists && !create) {
        return nullptr;
    }
    // "r+b" keeps the content; a missing file is created with "wb".
    return std::fopen(path, exists ? "r+b" : "wb");
#else
    const int fd =
        open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (create ? O_CREAT : 0), 0666);
    if (fd < 0) {
        return nullptr;
    }
    struct stat info;
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 ||
        !(S_ISREG(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "wb");
    if (file == nullptr) {
        close(fd);
    }
    return file;
#endif
}

bool EmptyTargetFile(std::FILE *file) {
#if defined(_WIN32)
    struct _stat64 info;
    if (_fstat64(_fileno(file), &info) != 0) {
        return false;
    }
    return (info.st_mode & _S_IFMT) != _S_IFREG || _chsize_s(_fileno(file), 0) == 0;
#else
    struct stat info;
    if (fstat(fileno(file), &info) != 0) {
        return false;
    }
    return !S_ISREG(info.st_mode) || ftruncate(fileno(file), 0) == 0;
#endif
}

bool TargetFileCreatable(const char *path) {
    // The folder the file would be made in, copied into a buffer of the
    // longest path the system takes (no allocation here, and a longer one
    // could not be created anyway).
    const char *slash = std::strrchr(path, '/');
#if defined(_WIN32)
    const char *backslash = std::strrchr(path, '\\');
    if (backslash != nullptr && (slash == nullptr || backslash > slash)) {
        slash = backslash;
    }
#endif
    if (slash != nullptr && slash[1] == '\0') {
        return false; // a name that ends in a separator names a folder
    }
    char folder[4096];
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else if (slash == path) {
        std::strcpy(folder, "/");
    } else {
        const std::size_t length = static_cast<std::size_t>(slash - path);
        if (length >= sizeof folder) {
            return false;
        }
        std::memcpy(folder, path, length);
        folder[length] = '\0';
    }
#if defined(_WIN32)
    struct _stat64 info;
    return _stat64(folder, &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR &&
           _access(folder, 2) == 0;
#else
    struct stat info;
    return stat(folder, &info) == 0 && S_ISDIR(info.st_mode) && access(folder, W_OK | X_OK) == 0;
#endif
}

} // namespace platform
