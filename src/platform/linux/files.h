// The path rules: how a name the program gives, whose case it may have changed, finds a file on Linux.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// An owned file descriptor, closed when the object goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Close(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.Release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and returns 0, or the errno value of a failed close.
  int Close();

 private:
  int fd_ = -1;
};

// Finds the existing file `path` names. The path is tried as given; a component that does not exist is looked
// up in its directory without regard to case (an exact match wins; among several others, the first in byte
// order). Returns 0 and the path to open, or an errno value (ENOENT when nothing matches).
int FindExistingPath(std::string_view path, std::string& found);

// Where a file named `path` is written: its directory found as above, and in it the entry whose name differs
// only in case when there is one, else the name as given.
struct Destination {
  std::string directory;
  std::string name;
  std::string Path() const;
};
int FindDestination(std::string_view path, Destination& found);

// True when two file names differ at most in case; bytes that are not UTF-8 must match exactly.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace platform
