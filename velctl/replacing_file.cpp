// A host file replaced whole or not at all. See replacing_file.h.
#include "replacing_file.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace velctl {

namespace fs = std::filesystem;

namespace {

// Creates path if no file of that name exists; false with errno otherwise.
bool CreateNew(const std::string &path) {
#if defined(_WIN32)
    const int fd =
        _open(path.c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0) {
        return false;
    }
    _close(fd);
#else
    // 0666: the umask decides, as for any new file.
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) {
        return false;
    }
    close(fd);
#endif
    return true;
}

} // namespace

int ProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<int>(getpid());
#endif
}

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {}

ReplacingFile::~ReplacingFile() {
    if (!temp_.empty() && !committed_) {
        std::error_code ignored;
        fs::remove(temp_, ignored);
    }
}

std::string ReplacingFile::Create() {
    const fs::path target(target_);
    // A hidden name beside the target, that says whose and what it is.
    const std::string base =
        "." + target.filename().string() + ".velctl-" + std::to_string(ProcessId()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path candidate =
            target.parent_path() / (base + std::to_string(attempt) + ".part");
        if (CreateNew(candidate.string())) {
            temp_ = candidate.string();
            // The new file keeps the earlier one's permissions (a private
            // file stays private); a first one gets what any new file gets.
            std::error_code error;
            const fs::file_status earlier = fs::status(target, error);
            if (!error && earlier.type() == fs::file_type::regular) {
                fs::permissions(temp_, earlier.permissions(), error);
            }
            return "";
        }
        if (errno != EEXIST) {
            return "cannot create a temporary file beside " + target_ + ": " + std::strerror(errno);
        }
    }
    return "cannot create a temporary file beside " + target_ + ": all names are taken";
}

std::uintmax_t ReplacingFile::Size() const {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(temp_, error);
    return error ? 0 : size;
}

std::string ReplacingFile::Commit() {
    std::error_code error;
    fs::rename(temp_, target_, error);
    if (error) {
        return "cannot put the new file in place of " + target_ + ": " + error.message();
    }
    committed_ = true;
    return "";
}

} // namespace velctl
