// A library that throws something other than std::bad_alloc (here the HEIF decoder, as when its decoding
// thread cannot be started) meets a status at the layer's edge, not the end of the process.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform.h"
#include "test_support.h"
#include "text.h"

namespace {

int decodeCalls = 0;

}  // namespace

// Takes the library's place for this test program: the decoder's call of it lands here.
extern "C" heif_error heif_decode_image(const heif_image_handle*, heif_image**, heif_colorspace, heif_chroma,
                                        const heif_decoding_options*) {
  ++decodeCalls;
  throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
}

namespace {

namespace fs = std::filesystem;

constexpr CLSID kJpegClsid = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

TEST(LibraryException, BecomesAStatusAndLeavesTheDestinationAsItWas) {
  if (!testing_support::OracleAvailable()) GTEST_SKIP() << "ImageMagick is not installed";
  testing_support::TempDir dir;
  // A grid with alpha, which the decoder leaves to libheif.
  ASSERT_TRUE(testing_support::MakeWithOracle({"-size", "100x70", "gradient:red-blue", "-alpha", "set"},
                                              "png32:" + (dir / "photo.png").string()));
  ASSERT_TRUE(
      testing_support::MakeHeifGrid(dir / "photo.png", dir / "photo.heic", {"--tile", "64", "--alpha"}));
  const std::vector<uint8_t> old = {'o', 'l', 'd'};
  testing_support::WriteFileBytes(dir / "photo.jpg", old);

  ULONG_PTR token = 0;
  GdiplusStartupInput input{};
  input.GdiplusVersion = 1;
  ASSERT_EQ(GdiplusStartup(&token, &input, nullptr), Ok);
  GpImage* image = nullptr;
  Status load = GdipLoadImageFromFile(platform::BytesToWide((dir / "photo.heic").string()).c_str(), &image);
  Status save = GenericError;
  if (load == Ok) {
    save = GdipSaveImageToFile(image, platform::BytesToWide((dir / "photo.jpg").string()).c_str(),
                               &kJpegClsid, nullptr);
    GdipDisposeImage(image);
  }
  GdiplusShutdown(token);

  ASSERT_GT(decodeCalls, 0) << "the decoder no longer reaches the library here; the test needs another call";
  // The HEIF decoder turns a thread it cannot start into OutOfMemory itself; what reaches the layer's guard
  // becomes GenericError.
  Status failure = load == Ok ? save : load;
  EXPECT_TRUE(failure == OutOfMemory || failure == GenericError) << failure;
  EXPECT_EQ(testing_support::ReadFileBytes(dir / "photo.jpg"), old);
  // The picture, the grid made of it and the old JPEG; nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);
}

}  // namespace
