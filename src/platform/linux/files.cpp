// The path rules: exact names first, then names that differ only in case, component by component.
#include "files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <vector>

#include "text.h"

namespace platform {

namespace {

// The case-blind key of a name: each character's NameKey; a byte that begins no UTF-8 character stands for
// itself, above every code point.
void NameKeyOf(std::string_view name, std::u32string& key) {
  key.clear();
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  size_t at = 0;
  while (at < name.size()) {
    char32_t codePoint = 0;
    size_t used = DecodeUtf8(bytes + at, name.size() - at, codePoint);
    if (used == 0) {
      key.push_back(0x110000 + bytes[at]);
      ++at;
    } else {
      key.push_back(NameKey(codePoint));
      at += used;
    }
  }
}

std::string Join(const std::string& directory, std::string_view name) {
  std::string path = directory;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Looks in `directory` for the entry named `name` but for case. Returns 0 and the entry's name, ENOENT when
// there is none, or the errno value of a failure to read the directory.
int FindIgnoringCase(const std::string& directory, std::string_view name, std::string& entry) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.empty() ? "." : directory.c_str()));
  if (!dir) return errno;
  std::u32string wanted;
  NameKeyOf(name, wanted);
  std::u32string key;
  bool found = false;
  for (;;) {
    errno = 0;
    const dirent* item = readdir(dir.get());
    if (item == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    std::string_view itemName(item->d_name);
    if (itemName == "." || itemName == "..") continue;
    NameKeyOf(itemName, key);
    if (key != wanted) continue;
    if (!found || itemName < std::string_view(entry)) entry.assign(itemName);
    found = true;
  }
  return found ? 0 : ENOENT;
}

bool Exists(const std::string& path, int& error) {
  struct stat status {};
  if (lstat(path.c_str(), &status) == 0) return true;
  error = errno;
  return false;
}

// A name longer than a name may be is not there as typed, but one that differs from it in case may be: a
// lower-cased name can be longer than the name it was made from.
bool TooLongAsTyped(std::string_view name) { return name.size() > NAME_MAX; }

}  // namespace

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.Release();
  }
  return *this;
}

int FileDescriptor::Close() {
  if (fd_ < 0) return 0;
  int result = close(fd_);
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  return result == 0 || errno == EINTR ? 0 : errno;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  std::u32string keyA;
  std::u32string keyB;
  NameKeyOf(a, keyA);
  NameKeyOf(b, keyB);
  return keyA == keyB;
}

int FindExistingPath(std::string_view path, std::string& found) {
  if (path.empty()) return ENOENT;
  std::string given(path);
  int error = 0;
  if (Exists(given, error)) {
    found = std::move(given);
    return 0;
  }
  if (error != ENOENT && error != ENAMETOOLONG) return error;

  std::string current = path.front() == '/' ? "/" : "";
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(at, end - at);
    at = end + 1;
    if (component.empty()) continue;
    std::string candidate = Join(current, component);
    // "." and ".." are left to the system, which resolves them against what the path really reaches.
    if (component == "." || component == ".." || (!TooLongAsTyped(component) && Exists(candidate, error))) {
      current = std::move(candidate);
      continue;
    }
    if (!TooLongAsTyped(component) && error != ENOENT) return error;
    std::string entry;
    if (int failed = FindIgnoringCase(current, component, entry); failed != 0) return failed;
    current = Join(current, entry);
  }
  if (path.back() == '/' && current.back() != '/') current += '/';
  found = std::move(current);
  return 0;
}

std::string Destination::Path() const { return Join(directory, name); }

int FindDestination(std::string_view path, Destination& found) {
  if (path.empty()) return ENOENT;
  if (path.back() == '/') return EISDIR;
  size_t slash = path.rfind('/');
  std::string_view directoryPart =
      slash == std::string_view::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return EISDIR;

  Destination destination;
  if (int failed = FindExistingPath(directoryPart, destination.directory); failed != 0) return failed;
  // The name is looked up from its directory: with it, the path may be longer than one call could take.
  FileDescriptor directory(open(destination.directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return errno;

  std::string typed(name);
  struct stat status {};
  if (!TooLongAsTyped(name) && fstatat(directory.get(), typed.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    destination.name = std::move(typed);
  } else if (!TooLongAsTyped(name) && errno != ENOENT) {
    return errno;
  } else if (int failed = FindIgnoringCase(destination.directory, name, destination.name); failed == ENOENT) {
    destination.name = std::move(typed);
  } else if (failed != 0) {
    return failed;
  }
  found = std::move(destination);
  return 0;
}

}  // namespace platform
