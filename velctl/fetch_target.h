// Where velctl fetch puts the measurement file, as the user meant FILE:
//
// - a regular file (or none yet): replaced whole or not at all
//   (replacing_file.h); an earlier file's permissions are kept;
// - a symbolic link: followed, so that its target is replaced and the link
//   stays a link (a link to nothing creates its target);
// - a FIFO or a device: written to as it is, with no temporary file, once it
//   has been opened (a FIFO that nobody reads is refused at once, before the
//   unit is asked to measure);
// - "-": standard output, written to as it is.
//
// The library writes the bytes of a direct target into a pipe of velctl's,
// which passes them on and keeps a copy, so that every kind of target can be
// told what happened to its bytes and have its checksum checked. (On Windows
// a direct target is handed to the library by name, and "-" arrives in a
// temporary file that is copied to standard output.)
#ifndef VELCTL_FETCH_TARGET_H
#define VELCTL_FETCH_TARGET_H

#include "replacing_file.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velctl {

class FetchTarget {
  public:
    enum class Kind { Replace, Direct, Stdout };

    explicit FetchTarget(std::string file);
    ~FetchTarget();
    FetchTarget(const FetchTarget &) = delete;
    FetchTarget &operator=(const FetchTarget &) = delete;

    // Looks at FILE and gets it ready to be written. "" or what is wrong with
    // it (then nothing should be asked of the unit).
    std::string Prepare();
    // The host file to give VelFileRead.
    const std::string &libraryPath() const { return libraryPath_; }
    // After the call with its result: puts the file in place (a success, or
    // keepPartial and something arrived) or leaves the earlier one, and ends
    // a direct write. "" or what went wrong on the host's side.
    std::string Finish(bool succeeded, bool keepPartial);

    Kind kind() const { return kind_; }
    // The file that was written: FILE, the target of its link, or "-".
    const std::string &written() const { return written_; }
    bool keptPartial() const { return keptPartial_; }
    // The bytes that arrived (after Finish).
    std::int64_t size() const { return size_; }
    // What arrived, for the checksum: a success's whole file (after Finish).
    const std::vector<std::uint8_t> &contents() const { return contents_; }

  private:
    struct Relay;

    std::string file_;
    std::string written_;
    std::string libraryPath_;
    Kind kind_ = Kind::Replace;
    std::unique_ptr<ReplacingFile> replacing_;
    std::unique_ptr<Relay> relay_;
    bool keptPartial_ = false;
    std::int64_t size_ = 0;
    std::vector<std::uint8_t> contents_;
};

// The measurement file's checksum in a line for the user, and whether it
// matched. A file of the emulated unit says so, since its checksum always
// matches: there a mismatch can only be damage on the line.
struct ChecksumReport {
    enum class State { Matches, DoesNotMatch, Absent, Unreadable };
    State state = State::Unreadable;
    bool emulated = false;
    std::string line;
};
ChecksumReport CheckFetchedFile(const std::vector<std::uint8_t> &contents);

} // namespace velctl

#endif
