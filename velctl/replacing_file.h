// A host file that is replaced whole or not at all.
//
// The bytes go to a temporary file beside the target (in the same folder, so
// on the same file system), which is renamed over the target only when the
// writer has succeeded: a rename within one folder replaces the target in one
// step, so the target is at every moment either the earlier file or the whole
// new one. Otherwise the temporary file is removed and the target, if there
// was one, is left as it was.
#ifndef VELCTL_REPLACING_FILE_H
#define VELCTL_REPLACING_FILE_H

#include <cstdint>
#include <string>

namespace velctl {

class ReplacingFile {
  public:
    explicit ReplacingFile(std::string target);
    // Removes the temporary file unless it was put in place.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile &) = delete;
    ReplacingFile &operator=(const ReplacingFile &) = delete;

    // Creates the temporary file (empty, with the earlier target's
    // permissions, or those a new file gets). "" or what went wrong.
    std::string Create();
    // Its name, for the writer.
    const std::string &temp() const { return temp_; }
    // Its size now (0 when it cannot be told).
    std::uintmax_t Size() const;
    // Puts it in place of the target. "" or what went wrong.
    std::string Commit();

  private:
    std::string target_;
    std::string temp_;
    bool committed_ = false;
};

// This process's id (which names its temporary files).
int ProcessId();

} // namespace velctl

#endif
