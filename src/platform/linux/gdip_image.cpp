// Images: loading reads the header and keeps the file open; saving streams the pixels into a new JPEG.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "boundary.h"
#include "codec.h"
#include "files.h"
#include "gdip_state.h"
#include "lifetime.h"
#include "pending_file.h"
#include "process_state.h"
#include "status.h"
#include "text.h"

// A loaded image: the open file, and the decoder that has read its header. Members are released in reverse,
// so the decoder goes before the source it reads and the source before the descriptor.
struct GpImage {
  explicit GpImage(platform::FileDescriptor file) : fd(std::move(file)), source(fd.get()) {}

  platform::FileDescriptor fd;
  codecs::Source source;
  std::unique_ptr<codecs::ImageDecoder> decoder;  // the load's decoder, until a save uses it up
  std::mutex busy;                                // held while a save reads the image
};

namespace platform {

namespace {

struct FileId {
  dev_t device;
  ino_t inode;
};

// The images alive in the process and the files they hold open: the platform refuses to write over a file
// that an image is reading.
struct LiveImages {
  std::mutex mutex;
  std::map<const GpImage*, FileId> files;

  bool Contains(const GpImage* image) {
    std::lock_guard lock(mutex);
    return files.count(image) != 0;
  }
  bool HoldsFile(const struct stat& status) {
    std::lock_guard lock(mutex);
    for (const auto& [image, id] : files) {
      if (id.device == status.st_dev && id.inode == status.st_ino) return true;
    }
    return false;
  }
};

LiveImages& TheLiveImages() { return ProcessState<LiveImages>(); }

// What the layer lends every decoder it opens: the program's limits, and descriptor 2 kept quiet around
// the libraries that print to it.
class LayerStderrSilencer final : public codecs::StderrSilencer {
 public:
  void RunSilenced(void (*work)(void* context), void* context) const noexcept override {
    SilencedStderr quiet;
    work(context);
  }
};

const codecs::DecoderOptions& LayerDecoderOptions() {
  static const LayerStderrSilencer silencer;
  static const codecs::DecoderOptions options{{}, &silencer, nullptr};
  return options;
}

// The destination's directory, open for the calls made relative to it: with read access where that is
// granted, so the directory itself can be made durable, else only for reaching names in it.
FileDescriptor OpenDirectory(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return FileDescriptor(fd);
}

Status LoadImage(const std::string& path, std::unique_ptr<GpImage>& image) {
  if (path.empty()) return FileNotFound;
  std::string found;
  if (int failed = FindExistingPath(path, found); failed != 0) return StatusForErrno(failed);
  // Non-blocking, so that a pipe without a writer cannot hold the open up; regular files ignore the flag.
  FileDescriptor fd(open(found.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid()) return StatusForErrno(errno);
  struct stat status {};
  if (fstat(fd.get(), &status) != 0) return StatusForErrno(errno);
  // Only a regular file is an image file; the platform opens nothing else as one.
  if (!S_ISREG(status.st_mode)) return StatusForErrno(S_ISDIR(status.st_mode) ? EISDIR : ENODEV);
  auto loaded = std::make_unique<GpImage>(std::move(fd));
  if (codecs::CodecError error = codecs::OpenDecoder(loaded->source, LayerDecoderOptions(), loaded->decoder);
      error != codecs::CodecError::kNone)
    return StatusFor(error);
  LiveImages& images = TheLiveImages();
  std::lock_guard lock(images.mutex);
  images.files.emplace(loaded.get(), FileId{status.st_dev, status.st_ino});
  image = std::move(loaded);
  return Ok;
}

Status SaveImage(GpImage& image, const std::string& path) {
  if (path.empty()) return FileNotFound;
  Destination destination;
  if (int failed = FindDestination(path, destination); failed != 0) return StatusForErrno(failed);
  // Everything from here on is relative to the directory, so no name made for the save is longer than the
  // destination's own path.
  FileDescriptor directory = OpenDirectory(destination.directory);
  if (!directory.valid()) return StatusForErrno(errno);
  const char* name = destination.name.c_str();

  struct stat existing {};
  bool replacesFile = false;
  if (fstatat(directory.get(), name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(existing.st_mode)) return StatusForErrno(EISDIR);
    // A link is replaced by the new file; a file is replaced keeping its mode; nothing else is replaced.
    if (!S_ISLNK(existing.st_mode) && !S_ISREG(existing.st_mode)) return StatusForErrno(EEXIST);
    replacesFile = S_ISREG(existing.st_mode);
  } else if (errno != ENOENT) {
    return StatusForErrno(errno);
  }
  // Writing to the file an image is reading is a sharing violation, through a link or not.
  struct stat reached {};
  if (fstatat(directory.get(), name, &reached, 0) == 0 && TheLiveImages().HoldsFile(reached))
    return StatusForErrno(EBUSY);
  // A file that may not be written is not replaced either, though its directory would allow it.
  if (replacesFile && faccessat(directory.get(), name, W_OK, AT_EACCESS) != 0 && errno == EACCES)
    return AccessDenied;

  std::unique_ptr<codecs::ImageDecoder> decoder = std::move(image.decoder);
  if (!decoder) {
    if (codecs::CodecError error = codecs::OpenDecoder(image.source, LayerDecoderOptions(), decoder);
        error != codecs::CodecError::kNone)
      return StatusFor(error);
  }

  PendingFile pending;
  if (int failed = pending.Create(directory.get(), destination.name); failed != 0)
    return StatusForErrno(failed);
  if (replacesFile) {
    // The owner is kept where the system allows it (else the file is the saver's); the mode always.
    [[maybe_unused]] int owned = fchown(pending.fd(), existing.st_uid, existing.st_gid);
    if (fchmod(pending.fd(), existing.st_mode & 0777) != 0) return StatusForErrno(errno);
  }
  if (codecs::CodecError error = codecs::WriteJpeg(*decoder, pending.fd(), codecs::JpegSettings{});
      error != codecs::CodecError::kNone)
    return StatusFor(error, errno);
  if (int failed = pending.Commit(); failed != 0) return StatusForErrno(failed);
  // Makes the new entry durable; the file is already in place, so a failure changes nothing.
  fsync(directory.get());
  return Ok;
}

}  // namespace

}  // namespace platform

extern "C" {

GpStatus WINAPI GdipLoadImageFromFile(const WCHAR* filename, GpImage** image) noexcept {
  if (filename == nullptr || image == nullptr) return InvalidParameter;
  if (!platform::GdiplusStarted()) return GdiplusNotInitialized;
  return platform::GuardedStatus([=] {
    std::unique_ptr<GpImage> loaded;
    Status status = platform::LoadImage(platform::WideToBytes(filename), loaded);
    if (status == Ok) *image = loaded.release();
    return status;
  });
}

GpStatus WINAPI GdipSaveImageToFile(GpImage* image, const WCHAR* filename, const CLSID* clsidEncoder,
                                    const EncoderParameters*) noexcept {
  if (image == nullptr || filename == nullptr || clsidEncoder == nullptr) return InvalidParameter;
  if (!platform::GdiplusStarted()) return GdiplusNotInitialized;
  return platform::GuardedStatus([=] {
    // An encoder the list does not name is a bad argument, like an image that was never loaded.
    if (!platform::IsJpegEncoder(*clsidEncoder) || !platform::TheLiveImages().Contains(image))
      return InvalidParameter;
    std::unique_lock busy(image->busy, std::try_to_lock);
    if (!busy.owns_lock()) return ObjectBusy;
    return platform::SaveImage(*image, platform::WideToBytes(filename));
  });
}

GpStatus WINAPI GdipDisposeImage(GpImage* image) noexcept {
  if (image == nullptr) return InvalidParameter;
  return platform::GuardedStatus([image] {
    platform::LiveImages& images = platform::TheLiveImages();
    {
      std::lock_guard lock(images.mutex);
      if (images.files.erase(image) == 0) return InvalidParameter;
    }
    delete image;
    return Ok;
  });
}

}  // extern "C"
