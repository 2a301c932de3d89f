// The host files of a download: the size as the file system reports it, and
// an open that takes regular files only. Shared by every backend: they need
// only the C runtime and, outside Windows, the POSIX file interface.
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>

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
    std::string folder(path);
    const std::size_t slash = folder.find_last_of(
#if defined(_WIN32)
        "/\\"
#else
        "/"
#endif
    );
    if (slash == std::string::npos) {
        folder = ".";
    } else if (slash == 0) {
        folder = "/";
    } else {
        folder.resize(slash);
    }
#if defined(_WIN32)
    struct _stat64 info;
    return _stat64(folder.c_str(), &info) == 0 && (info.st_mode & _S_IFMT) == _S_IFDIR &&
           _access(folder.c_str(), 2) == 0;
#else
    struct stat info;
    return stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           access(folder.c_str(), W_OK | X_OK) == 0;
#endif
}

} // namespace platform
