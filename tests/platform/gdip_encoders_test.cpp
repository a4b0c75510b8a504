// The encoder list: exact size and count, records first, every string inside the buffer after them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform.h"

namespace {

constexpr CLSID kJpegClsid = {0x557CF401, 0x1A04, 0x11D3, {0x9A, 0x73, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};
constexpr GUID kJpegFormat = {0xB96B3CAE, 0x0728, 0x11D3, {0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E}};

class GdipEncoders : public testing::Test {
 protected:
  void SetUp() override {
    GdiplusStartupInput input{};
    input.GdiplusVersion = 1;
    ASSERT_EQ(GdiplusStartup(&token_, &input, nullptr), Ok);
  }
  void TearDown() override { GdiplusShutdown(token_); }

  ULONG_PTR token_ = 0;
};

TEST_F(GdipEncoders, ListIsLaidOutInOneBuffer) {
  UINT count = 0;
  UINT size = 0;
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
  ASSERT_GE(count, 1u);
  ASSERT_GT(size, count * sizeof(ImageCodecInfo));

  // One spare byte past the reported size shows whether the list writes beyond it.
  std::vector<ImageCodecInfo> storage(size / sizeof(ImageCodecInfo) + 2);
  auto* bytes = reinterpret_cast<unsigned char*>(storage.data());
  std::memset(bytes, 0xCD, storage.size() * sizeof(ImageCodecInfo));
  ASSERT_EQ(GdipGetImageEncoders(count, size, storage.data()), Ok);
  EXPECT_EQ(bytes[size], 0xCD);

  const unsigned char* stringsBegin = bytes + count * sizeof(ImageCodecInfo);
  const unsigned char* end = bytes + size;
  size_t used = count * sizeof(ImageCodecInfo);
  auto inside = [&](const void* pointer, size_t length) {
    auto* at = static_cast<const unsigned char*>(pointer);
    return at >= stringsBegin && at + length <= end;
  };
  bool foundJpeg = false;
  for (UINT i = 0; i < count; ++i) {
    const ImageCodecInfo& record = storage[i];
    for (const WCHAR* text :
         {record.CodecName, record.FormatDescription, record.FilenameExtension, record.MimeType}) {
      ASSERT_NE(text, nullptr);
      size_t length = static_cast<size_t>(lstrlenW(text));
      EXPECT_GT(length, 0u);
      EXPECT_TRUE(inside(text, (length + 1) * sizeof(WCHAR)));
      used += (length + 1) * sizeof(WCHAR);
    }
    EXPECT_EQ(record.DllName, nullptr);  // built in: no library of its own
    ASSERT_GE(record.SigCount, 1u);
    EXPECT_TRUE(inside(record.SigPattern, record.SigCount * record.SigSize));
    EXPECT_TRUE(inside(record.SigMask, record.SigCount * record.SigSize));
    used += 2 * record.SigCount * record.SigSize;
    EXPECT_NE(record.Flags & 0x1, 0u);  // an encoder
    if (std::memcmp(&record.Clsid, &kJpegClsid, sizeof(CLSID)) == 0) {
      foundJpeg = true;
      EXPECT_EQ(std::u16string(record.MimeType), u"image/jpeg");
      EXPECT_EQ(std::memcmp(&record.FormatID, &kJpegFormat, sizeof(GUID)), 0);
      EXPECT_NE(std::u16string(record.FilenameExtension).find(u"*.JPG"), std::u16string::npos);
      EXPECT_EQ(record.SigPattern[0], 0xFF);
      EXPECT_EQ(record.SigPattern[1], 0xD8);
    }
  }
  EXPECT_TRUE(foundJpeg);
  EXPECT_EQ(used, size);  // nothing in the buffer is unaccounted for
}

TEST_F(GdipEncoders, WrongCountOrShortBufferIsAGenericError) {
  UINT count = 0;
  UINT size = 0;
  ASSERT_EQ(GdipGetImageEncodersSize(&count, &size), Ok);
  std::vector<ImageCodecInfo> storage(size / sizeof(ImageCodecInfo) + 1);
  EXPECT_EQ(GdipGetImageEncoders(count + 1, size, storage.data()), GenericError);
  EXPECT_EQ(GdipGetImageEncoders(count - 1, size, storage.data()), GenericError);
  EXPECT_EQ(GdipGetImageEncoders(count, size - 1, storage.data()), GenericError);
  EXPECT_EQ(GdipGetImageEncoders(count, 0, storage.data()), GenericError);
  EXPECT_EQ(GdipGetImageEncoders(count, size, nullptr), InvalidParameter);
  EXPECT_EQ(GdipGetImageEncodersSize(nullptr, &size), InvalidParameter);
  EXPECT_EQ(GdipGetImageEncodersSize(&count, nullptr), InvalidParameter);
}

}  // namespace
