// The conversion: start the imaging library, preview, load, find the encoder, save, release.
#include "convert_to_jpeg.h"

#include "clsid_text.h"
#include "drawing_target.h"
#include "find_encoder.h"
#include "text_convert.h"

namespace {

constexpr COLORREF kBlack = 0x00000000;
constexpr COLORREF kWhite = 0x00FFFFFF;

}  // namespace

int ConvertToJpeg(const std::string& sourcePath, const std::string& destinationPath, HWND previewWindow,
                  int previewControl) noexcept {
  ULONG_PTR token = 0;
  GdiplusStartupInput startupInput{};
  startupInput.GdiplusVersion = 1;
  startupInput.DebugEventCallback = nullptr;
  startupInput.SuppressBackgroundThread = FALSE;
  startupInput.SuppressExternalCodecs = FALSE;
  if (GdiplusStartup(&token, &startupInput, nullptr) != Ok) return 0;

  SelectDrawingTarget(previewWindow, previewControl, false);
  HDC previewDC = DrawingTargetDC();
  SetDrawingForeColour(kBlack);
  SetDrawingBackColour(kWhite);
  FillDrawingTarget(kCurrentBackgroundColour, kSolidFill);

  // Every later step runs whatever the earlier ones left: a null handle makes its call fail, nothing more.
  std::u16string wideSource = AnsiToWide(sourcePath);
  GpImage* image = nullptr;
  GdipLoadImageFromFile(wideSource.c_str(), &image);

  GpGraphics* graphics = nullptr;
  GdipCreateFromHDC(previewDC, &graphics);
  GdipDrawImage(graphics, image, 0.0f, 0.0f);

  std::string clsidText = FindEncoderClsid("image/jpeg");
  CLSID encoder = ParseClsidText(AnsiToWide(clsidText));

  std::u16string wideDestination = AnsiToWide(destinationPath);
  Status saved = GdipSaveImageToFile(image, wideDestination.c_str(), &encoder, nullptr);

  if (image != nullptr) GdipDisposeImage(image);
  if (graphics != nullptr) GdipDeleteGraphics(graphics);
  GdiplusShutdown(token);
  return saved == Ok ? 1 : 0;
}
