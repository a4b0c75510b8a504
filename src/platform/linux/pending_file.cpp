// Pending files: written unnamed and linked in when complete, or, where that cannot be, written under a
// temporary name that a stop signal's handler removes before the process dies.
#include "pending_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// The signals that ask a process to stop (and SIGXFSZ, which stops one whose file grew past its limit).
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};
constexpr size_t kStopSignalCount = sizeof kStopSignals / sizeof kStopSignals[0];

// The temporary names in use, for the stop signals' handler. This is the layer's own process-wide state:
// a handler can reach nothing else, and reads only lock-free atomics and what they publish.
enum SlotState : int { kFree, kFilling, kArmed };
struct CleanupSlot {
  std::atomic<int> state{kFree};
  int directory = -1;
  char name[NAME_MAX + 1] = {};
};
constexpr size_t kCleanupSlots = 16;
constinit CleanupSlot cleanupSlots[kCleanupSlots];
struct sigaction previousActions[kStopSignalCount];
std::mutex installing;

extern "C" void RemoveTemporaryFilesAndStop(int signal) {
  int savedErrno = errno;
  for (CleanupSlot& slot : cleanupSlots) {
    if (slot.state.load(std::memory_order_acquire) == kArmed) unlinkat(slot.directory, slot.name, 0);
  }
  // The disposition the process had comes back, and the signal is raised again: blocked while this handler
  // runs, it is delivered as soon as the handler returns, so by default the process dies of it.
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    if (kStopSignals[i] == signal) sigaction(signal, &previousActions[i], nullptr);
  }
  raise(signal);
  errno = savedErrno;
}

// Puts the handler in place of each stop signal's disposition, unless it is there already or the process
// ignores the signal (as under nohup), which then stays ignored. Checked at every use, since the process may
// have changed a disposition since the last.
void InstallHandlers() {
  std::lock_guard lock(installing);
  struct sigaction action {};
  action.sa_handler = RemoveTemporaryFilesAndStop;
  sigemptyset(&action.sa_mask);
  for (int signal : kStopSignals) sigaddset(&action.sa_mask, signal);
  for (size_t i = 0; i < kStopSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kStopSignals[i], nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN || current.sa_handler == RemoveTemporaryFilesAndStop) continue;
    previousActions[i] = current;
    sigaction(kStopSignals[i], &action, nullptr);
  }
}

// Publishes a temporary name for the handler; the slot's index, or -1 when every slot is in use.
int ArmCleanup(int directory, const std::string& name) {
  InstallHandlers();
  for (size_t i = 0; i < kCleanupSlots; ++i) {
    int expected = kFree;
    if (!cleanupSlots[i].state.compare_exchange_strong(expected, kFilling)) continue;
    cleanupSlots[i].directory = directory;
    std::memcpy(cleanupSlots[i].name, name.c_str(), name.size() + 1);
    cleanupSlots[i].state.store(kArmed, std::memory_order_release);
    return static_cast<int>(i);
  }
  return -1;
}

void DisarmCleanup(int slot) {
  if (slot >= 0) cleanupSlots[slot].state.store(kFree, std::memory_order_release);
}

// Holds back the signals that ask the process to stop, while a temporary name is made and published or
// renamed away, so none can come between the two and leave the name behind.
class StopSignalsHeld {
 public:
  StopSignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, signal);
    pthread_sigmask(SIG_BLOCK, &held, &previous_);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t previous_;
};

// A hidden name beside `name`, no longer than a name may be: "." + as much of `name` as fits + "." + six
// random characters.
int MakeTemporaryName(const std::string& name, std::string& temporary) {
  constexpr size_t kSuffixLength = 6;
  unsigned char random[kSuffixLength];
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    return errno != 0 ? errno : EIO;
  temporary.assign(1, '.');
  temporary.append(name, 0, NAME_MAX - kSuffixLength - 2);
  temporary += '.';
  for (unsigned char byte : random) temporary += "0123456789abcdefghijklmnopqrstuvwxyz"[byte % 36];
  return 0;
}

constexpr int kNameAttempts = 100;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The errors by which a kernel or a file system says it has no unnamed files.
bool UnnamedUnsupported(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

PendingFile::~PendingFile() {
  fd_.Close();
  if (!temporaryName_.empty()) {
    StopSignalsHeld held;
    unlinkat(directory_, temporaryName_.c_str(), 0);
    ForgetTemporaryName();
  }
}

int PendingFile::Create(int directory, const std::string& name, PendingKind first) {
  directory_ = directory;
  name_ = name;
  if (first == PendingKind::kUnnamed) {
    int fd = openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = FileDescriptor(fd);
      // It can be given a name only through /proc; without it the named kind is the only way.
      if (faccessat(AT_FDCWD, ProcPath(fd).c_str(), F_OK, 0) == 0) {
        kind_ = PendingKind::kUnnamed;
        return 0;
      }
      fd_.Close();
    } else if (!UnnamedUnsupported(errno)) {
      return errno;
    }
  }
  return CreateNamed();
}

int PendingFile::CreateNamed() {
  kind_ = PendingKind::kNamed;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string temporary;
    if (int failed = MakeTemporaryName(name_, temporary); failed != 0) return failed;
    StopSignalsHeld held;
    int fd = openat(directory_, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd >= 0) {
      fd_ = FileDescriptor(fd);
      temporaryName_ = std::move(temporary);
      cleanupSlot_ = ArmCleanup(directory_, temporaryName_);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int PendingFile::Commit() {
  if (fsync(fd_.get()) != 0) return errno;
  return kind_ == PendingKind::kUnnamed ? CommitUnnamed() : CommitNamed();
}

int PendingFile::CommitUnnamed() {
  std::string source = ProcPath(fd_.get());
  StopSignalsHeld held;
  if (linkat(AT_FDCWD, source.c_str(), directory_, name_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    // The file is in place and durable: what closing its descriptor says changes nothing.
    fd_.Close();
    return 0;
  }
  if (errno != EEXIST) return errno;
  // Something is in the way: the file is linked under a temporary name and renamed over it, in one step.
  for (int attempt = 0; attempt < kNameAttempts && temporaryName_.empty(); ++attempt) {
    std::string temporary;
    if (int failed = MakeTemporaryName(name_, temporary); failed != 0) return failed;
    if (linkat(AT_FDCWD, source.c_str(), directory_, temporary.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temporaryName_ = std::move(temporary);
      cleanupSlot_ = ArmCleanup(directory_, temporaryName_);
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  if (temporaryName_.empty()) return EEXIST;
  return CommitNamed();
}

int PendingFile::CommitNamed() {
  if (int failed = fd_.Close(); failed != 0) return failed;
  StopSignalsHeld held;
  if (renameat(directory_, temporaryName_.c_str(), directory_, name_.c_str()) != 0) return errno;
  ForgetTemporaryName();
  return 0;
}

void PendingFile::ForgetTemporaryName() {
  DisarmCleanup(cleanupSlot_);
  cleanupSlot_ = -1;
  temporaryName_.clear();
}

}  // namespace platform
