// The new file a save writes: unnamed while it is written where the file system allows, named only once it
// is complete, and removed if the process is told to stop while it has a temporary name.
#pragma once

#include <string>

#include "files.h"

namespace platform {

// How a pending file is made: unnamed (O_TMPFILE) where the file system and /proc allow it, else under a
// hidden temporary name beside its destination.
enum class PendingKind { kUnnamed, kNamed };

class PendingFile {
 public:
  PendingFile() = default;
  // An uncommitted file goes with the object: an unnamed one with its descriptor, a named one is removed.
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the file that will become the entry `name` of the directory open as `directory`, which must stay
  // open until the object goes; names are relative to it, so a temporary name never makes a path longer than
  // the destination's. `first` kUnnamed falls back to kNamed where the unnamed kind is not supported. Returns
  // 0 or an errno value; the mode given lets the umask decide, as for any new file.
  int Create(int directory, const std::string& name, PendingKind first = PendingKind::kUnnamed);

  int fd() const { return fd_.get(); }
  PendingKind kind() const { return kind_; }

  // Makes the written file durable and puts it in place of the entry, replacing whatever file or link is
  // there in one step; returns 0 or an errno value.
  int Commit();

 private:
  int CreateNamed();
  int CommitUnnamed();
  int CommitNamed();
  void ForgetTemporaryName();

  FileDescriptor fd_;
  int directory_ = -1;
  std::string name_;
  std::string temporaryName_;  // while the file has one
  int cleanupSlot_ = -1;       // where a stop signal's handler finds that name, or -1
  PendingKind kind_ = PendingKind::kUnnamed;
};

}  // namespace platform
