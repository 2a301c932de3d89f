// Where velctl fetch puts the measurement file. See fetch_target.h.
#include "fetch_target.h"

#include "session.h" // BinaryStdout
#include "sor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#endif

namespace velctl {

namespace fs = std::filesystem;

namespace {

// Links deeper than this are taken for a loop, as the system does.
constexpr int kMaxLinks = 40;

// What path names once its symbolic links are followed (a link to nothing
// gives the name it points at). problem: set when the chain cannot be followed.
std::string FollowLinks(const std::string &path, std::string &problem) {
    fs::path p = path;
    for (int hop = 0; hop <= kMaxLinks; ++hop) {
        std::error_code error;
        const fs::file_status st = fs::symlink_status(p, error);
        if (error || st.type() != fs::file_type::symlink) {
            return p.string();
        }
        fs::path target = fs::read_symlink(p, error);
        if (error) {
            problem = "cannot follow the link " + p.string() + ": " + error.message();
            return p.string();
        }
        p = target.is_relative() ? p.parent_path() / target : target;
    }
    problem = path + ": too many levels of symbolic links";
    return path;
}

std::vector<std::uint8_t> ReadWhole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

std::string Hex16(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

} // namespace

#if !defined(_WIN32)
// The pipe between the library and a direct target: the library writes the
// file into it, and a thread passes each piece on and keeps a copy. After a
// failed write the thread still drains the pipe, so that the library never
// waits on it.
struct FetchTarget::Relay {
    int in = -1;   // the pipe's read end
    int out = -1;  // its write end, which the library opens by name
    int dest = -1; // the target
    bool ownDest = false;
    int writeError = 0;
    std::vector<std::uint8_t> copy;
    std::thread thread;

    void Run() {
        // A reader that went away is a write error here, not the end of velctl.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t n = read(in, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return;
            }
            copy.insert(copy.end(), buffer, buffer + n);
            for (ssize_t done = 0; done < n && writeError == 0;) {
                const ssize_t w = write(dest, buffer + done, static_cast<std::size_t>(n - done));
                if (w < 0 && errno != EINTR) {
                    writeError = errno;
                } else if (w > 0) {
                    done += w;
                }
            }
        }
    }

    // The library has closed its end by now: closing ours ends the stream.
    void End() {
        if (out >= 0) {
            close(out);
            out = -1;
        }
        if (thread.joinable()) {
            thread.join();
        }
        if (in >= 0) {
            close(in);
            in = -1;
        }
    }

    ~Relay() {
        End();
        if (ownDest && dest >= 0) {
            close(dest);
        }
    }
};
#else
struct FetchTarget::Relay {};
#endif

FetchTarget::FetchTarget(std::string file) : file_(std::move(file)) {}

FetchTarget::~FetchTarget() = default;

std::string FetchTarget::Prepare() {
    if (file_ == "-") {
        kind_ = Kind::Stdout;
        written_ = "-";
    } else {
        std::string problem;
        written_ = FollowLinks(file_, problem);
        if (!problem.empty()) {
            return problem;
        }
        std::error_code error;
        const fs::file_type type = fs::status(written_, error).type();
        if (type == fs::file_type::directory) {
            return written_ + " is a folder; give the name of a file in it";
        }
        const bool special = type == fs::file_type::fifo || type == fs::file_type::character ||
                             type == fs::file_type::block || type == fs::file_type::socket;
        kind_ = special ? Kind::Direct : Kind::Replace;
    }
    if (kind_ == Kind::Replace) {
        replacing_ = std::make_unique<ReplacingFile>(written_);
        const std::string problem = replacing_->Create();
        libraryPath_ = replacing_->temp();
        return problem;
    }
#if defined(_WIN32)
    if (kind_ == Kind::Direct) {
        libraryPath_ = written_;
        return "";
    }
    // Standard output: by way of a temporary file, copied out afterwards.
    replacing_ = std::make_unique<ReplacingFile>(
        (fs::temp_directory_path() / ("velctl-fetch-" + std::to_string(ProcessId()) + ".sor"))
            .string());
    const std::string problem = replacing_->Create();
    libraryPath_ = replacing_->temp();
    return problem;
#else
    relay_ = std::make_unique<Relay>();
    if (kind_ == Kind::Stdout) {
        if (isatty(STDOUT_FILENO)) {
            return "standard output is a terminal: send it to a file or a program (velctl fetch "
                   "- > FILE, velctl fetch - | ...), or give FILE";
        }
        relay_->dest = STDOUT_FILENO;
    } else {
        // Not blocking: a FIFO that nobody reads is refused here and now.
        relay_->dest = open(written_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (relay_->dest < 0) {
            if (errno == ENXIO) {
                return "nobody is reading the FIFO " + written_ +
                       ": start its reader first (the unit was not asked to measure)";
            }
            return "cannot open " + written_ + ": " + std::strerror(errno);
        }
        relay_->ownDest = true;
        const int flags = fcntl(relay_->dest, F_GETFL);
        fcntl(relay_->dest, F_SETFL, flags & ~O_NONBLOCK);
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    }
    relay_->in = fds[0];
    relay_->out = fds[1];
    libraryPath_ = "/dev/fd/" + std::to_string(fds[1]);
    Relay *relay = relay_.get();
    relay_->thread = std::thread([relay] { relay->Run(); });
    return "";
#endif
}

std::string FetchTarget::Finish(bool succeeded, bool keepPartial) {
    std::string problem;
    if (kind_ == Kind::Replace) {
        size_ = static_cast<std::int64_t>(replacing_->Size());
        if (succeeded) {
            contents_ = ReadWhole(replacing_->temp());
        }
        if (succeeded || (keepPartial && size_ > 0)) {
            problem = replacing_->Commit();
            keptPartial_ = !succeeded && problem.empty();
        }
        return problem;
    }
#if defined(_WIN32)
    if (kind_ == Kind::Stdout) {
        std::vector<std::uint8_t> bytes = ReadWhole(replacing_->temp());
        size_ = static_cast<std::int64_t>(bytes.size());
        if (succeeded || keepPartial) {
            BinaryStdout();
            if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size() ||
                std::fflush(stdout) != 0) {
                problem = std::string("cannot write the file to standard output: ") +
                          std::strerror(errno);
            }
            keptPartial_ = !succeeded && problem.empty() && size_ > 0;
        }
        if (succeeded) {
            contents_ = std::move(bytes);
        }
    }
    return problem;
#else
    relay_->End();
    size_ = static_cast<std::int64_t>(relay_->copy.size());
    // A direct target has what arrived, whatever the outcome.
    keptPartial_ = !succeeded && size_ > 0;
    if (relay_->writeError != 0) {
        problem = (kind_ == Kind::Stdout ? std::string("cannot write the file to standard output")
                                         : "cannot write to " + written_) +
                  ": " + std::strerror(relay_->writeError);
    }
    if (relay_->ownDest) {
        const int closed = close(relay_->dest);
        relay_->dest = -1;
        if (closed != 0 && problem.empty()) {
            problem = "cannot close " + written_ + ": " + std::strerror(errno);
        }
    }
    if (succeeded) {
        contents_ = std::move(relay_->copy);
    }
    return problem;
#endif
}

ChecksumReport CheckFetchedFile(const std::vector<std::uint8_t> &contents) {
    ChecksumReport report;
    const sor::ReadResult read = sor::Read(contents.data(), contents.size());
    if (!read.ok()) {
        report.state = ChecksumReport::State::Unreadable;
        report.line = "not a readable measurement file (" + read.error +
                      "), so its checksum cannot be checked";
        return report;
    }
    const sor::File &f = read.file;
    // The emulated unit names itself in the file it writes.
    report.emulated =
        f.supplier && f.supplier->otdr == "velunit" && f.supplier->other == "emulated unit";
    const sor::Checksum &k = f.checksum;
    switch (k.state) {
    case sor::ChecksumState::Matches:
        report.state = ChecksumReport::State::Matches;
        report.line = "its checksum matches (" + Hex16(k.stored) + ")";
        break;
    case sor::ChecksumState::Absent:
        report.state = ChecksumReport::State::Absent;
        report.line = "it holds no checksum";
        break;
    case sor::ChecksumState::DoesNotMatch:
        report.state = ChecksumReport::State::DoesNotMatch;
        report.line = "its checksum does not match: the file holds " + Hex16(k.stored) +
                      ", its bytes give " + Hex16(k.wholeFile);
        if (!report.emulated) {
            report.line += "; many instruments write a checksum that no reading reproduces, so "
                           "this alone does not mean the file is damaged";
        }
        break;
    }
    return report;
}

} // namespace velctl
