// The reference reading of stated colour: chunk and header parsing by hand, the matrix, Bradford's white
// adaptation and the curves in double precision.
#include "colour_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

namespace testing_support {

namespace {

using Matrix = std::array<std::array<double, 3>, 3>;
using Vector = std::array<double, 3>;

Vector Times(const Matrix& m, const Vector& v) {
  Vector out{};
  for (int r = 0; r < 3; ++r) out[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2];
  return out;
}

Matrix Times(const Matrix& a, const Matrix& b) {
  Matrix out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c];
  }
  return out;
}

double Determinant(const Matrix& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

Matrix Inverse(const Matrix& m) {
  double det = Determinant(m);
  Matrix out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // The cofactor of m[c][r], over the determinant.
      int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      out[r][c] = (m[r1][c1] * m[r2][c2] - m[r1][c2] * m[r2][c1]) / det;
    }
  }
  return out;
}

Vector Xyz(const double xy[2]) { return {xy[0] / xy[1], 1, (1 - xy[0] - xy[1]) / xy[1]}; }

// RGB to XYZ for the primaries and white of `s`, or false when the white is no positive mix of them.
bool RgbToXyz(const StatedColour& s, Matrix& out) {
  if (s.white[1] <= 0 || s.red[1] == 0 || s.green[1] == 0 || s.blue[1] == 0) return false;
  Vector r = Xyz(s.red), g = Xyz(s.green), b = Xyz(s.blue);
  Matrix primaries{{{r[0], g[0], b[0]}, {r[1], g[1], b[1]}, {r[2], g[2], b[2]}}};
  if (std::fabs(Determinant(primaries)) < 1e-9) return false;
  Vector weights = Times(Inverse(primaries), Xyz(s.white));
  if (!(weights[0] > 0 && weights[1] > 0 && weights[2] > 0)) return false;
  for (int row = 0; row < 3; ++row) {
    for (int c = 0; c < 3; ++c) primaries[row][c] *= weights[c];
  }
  out = primaries;
  return true;
}

// Bradford's adaptation of colours seen under `from` to how they look under `to`.
Matrix Adaptation(const double from[2], const double to[2]) {
  const Matrix bradford{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
  Vector coneFrom = Times(bradford, Xyz(from)), coneTo = Times(bradford, Xyz(to));
  Matrix scale{};
  for (int i = 0; i < 3; ++i) scale[i][i] = coneTo[i] / coneFrom[i];
  return Times(Inverse(bradford), Times(scale, bradford));
}

double ToLinear(StatedColour::Curve curve, double gamma, double v) {
  switch (curve) {
    case StatedColour::Curve::kPower: return std::pow(v, gamma);
    case StatedColour::Curve::kRec709: return v < 0.081 ? v / 4.5 : std::pow((v + 0.099) / 1.099, 1 / 0.45);
    case StatedColour::Curve::kSrgb: break;
  }
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

uint8_t ToSrgb(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  double v = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<uint8_t>(std::lround(v * 255));
}

// Takes white, red, green and blue (x, y each) as the primaries of `s` when they make a matrix.
void SetPrimaries(StatedColour& s, const double xy[8]) {
  StatedColour candidate;
  double* points[] = {candidate.white, candidate.red, candidate.green, candidate.blue};
  for (int p = 0; p < 4; ++p) {
    points[p][0] = xy[2 * p];
    points[p][1] = xy[2 * p + 1];
  }
  Matrix ignored;
  if (!RgbToXyz(candidate, ignored)) return;
  std::memcpy(s.white, candidate.white, sizeof s.white);
  std::memcpy(s.red, candidate.red, sizeof s.red);
  std::memcpy(s.green, candidate.green, sizeof s.green);
  std::memcpy(s.blue, candidate.blue, sizeof s.blue);
  s.hasPrimaries = true;
}

// Linear light of the stated primaries to linear sRGB, the white adapted to D65.
Matrix ToSrgbMatrix(const StatedColour& stated) {
  Matrix toSrgb{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  Matrix source, srgb;
  StatedColour srgbPrimaries;
  if (stated.hasPrimaries && RgbToXyz(stated, source) && RgbToXyz(srgbPrimaries, srgb)) {
    toSrgb = Times(Inverse(srgb), Times(Adaptation(stated.white, srgbPrimaries.white), source));
  }
  return toSrgb;
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

}  // namespace

StatedColour::Curve CurveOfGamma(double gamma) {
  double exponent = 1 / gamma;
  return exponent >= 0.45 - 1e-9 && exponent <= 0.46 + 1e-9 ? StatedColour::Curve::kSrgb
                                                            : StatedColour::Curve::kPower;
}

StatedColour PngStatedColour(const std::vector<uint8_t>& png) {
  StatedColour stated;
  for (size_t at = 8; at + 12 <= png.size();) {
    uint32_t length = Be32(png, at);
    std::string type(png.begin() + at + 4, png.begin() + at + 8);
    size_t data = at + 8;
    if (type == "IDAT" || length > png.size() - data) break;
    if (type == "iCCP" || type == "sRGB") return StatedColour{};
    if (type == "gAMA" && length == 4 && Be32(png, data) != 0) {
      double gamma = 100000.0 / Be32(png, data);
      for (int c = 0; c < 3; ++c) {
        stated.curves[c] = CurveOfGamma(gamma);
        stated.gamma[c] = gamma;
      }
    }
    if (type == "cHRM" && length == 32) {
      double xy[8];
      for (int i = 0; i < 8; ++i) xy[i] = Be32(png, data + 4 * i) / 100000.0;
      SetPrimaries(stated, xy);
    }
    at = data + length + 4;
  }
  return stated;
}

StatedColour BmpStatedColour(const std::vector<uint8_t>& bmp) {
  StatedColour stated;
  constexpr size_t kDib = 14;
  if (bmp.size() < kDib + 108 || bmp[0] != 'B' || bmp[1] != 'M') return stated;
  uint32_t headerSize = Le32(bmp, kDib);
  if ((headerSize != 108 && headerSize != 124) || Le32(bmp, kDib + 56) != 0) return stated;
  double xy[8] = {stated.white[0], stated.white[1]};
  for (int p = 0; p < 3; ++p) {
    double xyz[3];
    for (int i = 0; i < 3; ++i) {
      xyz[i] = static_cast<int32_t>(Le32(bmp, kDib + 60 + 12 * p + 4 * i)) / 1073741824.0;
    }
    double sum = xyz[0] + xyz[1] + xyz[2];
    xy[2 + 2 * p] = sum > 0 ? xyz[0] / sum : 0;
    xy[3 + 2 * p] = sum > 0 ? xyz[1] / sum : 0;
  }
  SetPrimaries(stated, xy);
  for (int c = 0; c < 3; ++c) {
    uint32_t gamma = Le32(bmp, kDib + 96 + 4 * c);
    if (gamma == 0) continue;
    stated.gamma[c] = gamma / 65536.0;
    stated.curves[c] = CurveOfGamma(stated.gamma[c]);
  }
  return stated;
}

bool ShowsAsStored(const StatedColour& stated) {
  for (StatedColour::Curve curve : stated.curves) {
    if (curve != StatedColour::Curve::kSrgb) return false;
  }
  Matrix toSrgb = ToSrgbMatrix(stated);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (std::fabs(toSrgb[r][c] - (r == c ? 1 : 0)) > 1e-3) return false;
    }
  }
  return true;
}

void ShowInSrgb(const StatedColour& stated, uint8_t* pixels, size_t count, int channels) {
  bool gray = channels <= 2;
  Matrix toSrgb = ToSrgbMatrix(stated);
  for (size_t i = 0; i < count; ++i, pixels += channels) {
    if (gray) {
      pixels[0] = ToSrgb(ToLinear(stated.curves[1], stated.gamma[1], pixels[0] / 255.0));
      continue;
    }
    Vector linear;
    for (int c = 0; c < 3; ++c) linear[c] = ToLinear(stated.curves[c], stated.gamma[c], pixels[c] / 255.0);
    Vector shown = Times(toSrgb, linear);
    for (int c = 0; c < 3; ++c) pixels[c] = ToSrgb(shown[c]);
  }
}

}  // namespace testing_support
