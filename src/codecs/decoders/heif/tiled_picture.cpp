// The tiled road's threads, the rows (or columns) of tiles it holds, and the bands it turns and hands out.
#include "tiled_picture.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <unordered_set>

#include "silenced.h"

namespace codecs::heif {

namespace {

// The decoded tiles held ahead of the encoder stay within this, whatever the grid; a row of tiles larger
// than it is held alone.
constexpr uint64_t kMostHeldBytes = 32ull << 20;

uint32_t Subsampled(uint32_t size, int shift) { return (size + (1u << shift) - 1) >> shift; }

}  // namespace

bool DecodeTile(const Source& source, const ItemTable& table, const Item& item, uint64_t fileSize,
                uint64_t framePixels, bool oneThread, TileImage& tile) {
  std::vector<uint8_t> stream;
  if (!ReadStream(source, table, item, fileSize, stream)) return false;
  auto decoder = std::make_unique<DirectPicture>();
  Planes planes;
  const bool decoded =
      item.type == FourCc("av01")
          ? decoder->DecodeAv1(stream, framePixels, planes, tile.matrix, tile.fullRange, oneThread)
          : decoder->DecodeHevc(stream, planes, tile.matrix, tile.fullRange, oneThread);
  if (!decoded || decoder->width() <= 0 || decoder->height() <= 0) return false;
  tile.width = uint32_t(decoder->width()), tile.height = uint32_t(decoder->height());
  tile.planes = planes;
  if (!oneThread) {
    // A picture of one tile: its planes stay in the decoder, which holds them whole anyway.
    tile.decoder = std::move(decoder);
    return true;
  }
  // A grid's tile: its planes are copied out, so that the decoder's own state goes at once.
  const int count = planes.kind == Planes::Kind::kGray ? 1 : 3;
  uint32_t widths[3], heights[3];
  size_t total = 0;
  for (int c = 0; c < count; ++c) {
    widths[c] = c == 0 ? tile.width : Subsampled(tile.width, planes.shiftX);
    heights[c] = c == 0 ? tile.height : Subsampled(tile.height, planes.shiftY);
    total += size_t(widths[c]) * heights[c];
  }
  tile.pixels.resize(total);
  uint8_t* out = tile.pixels.data();
  for (int c = 0; c < count; ++c) {
    for (uint32_t y = 0; y < heights[c]; ++y)
      std::memcpy(out + size_t(y) * widths[c], planes.plane[c] + size_t(y) * planes.stride[c], widths[c]);
    tile.planes.plane[c] = out;
    tile.planes.stride[c] = widths[c];
    out += size_t(widths[c]) * heights[c];
  }
  return true;
}

TiledPicture::TiledPicture(const Source& source, const ItemTable& table, const TileGrid& grid,
                           uint64_t fileSize, const DecoderOptions& options, bool haveColourBox,
                           int colourMatrix, bool colourFullRange)
    : source_(source),
      table_(table),
      grid_(grid),
      fileSize_(fileSize),
      options_(options),
      haveColourBox_(haveColourBox),
      colourMatrix_(colourMatrix),
      colourFullRange_(colourFullRange),
      unitCount_(grid.orientation.transpose ? grid.columns : grid.rows),
      unitSize_(grid.orientation.transpose ? grid.tileWidth : grid.tileHeight),
      tilesPerUnit_(grid.orientation.transpose ? grid.rows : grid.columns) {}

TiledPicture::~TiledPicture() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  taskReady_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void TiledPicture::StartWorkers() {
  std::unordered_set<uint32_t> distinct;
  for (const Item* cell : grid_.cells) distinct.insert(cell->id);
  // The encoder's threads come from the same budget once the first band is made; it is left a quarter.
  const unsigned budget = UsableCpus() - 1;
  const unsigned wanted = unsigned(std::min<size_t>(distinct.size() - 1, budget - budget / 4));
  grant_ = ThreadGrant(wanted);
  for (unsigned i = 0; i < grant_.count(); ++i) {
    try {
      workers_.emplace_back([this] { Serve(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  grant_.Keep(unsigned(workers_.size()));
  // Enough rows of tiles ahead to keep every thread busy, within what may be held.
  const uint64_t unitBytes = uint64_t(tilesPerUnit_) * grid_.tileWidth * grid_.tileHeight * 3 / 2;
  const uint32_t perUnit = uint32_t(std::max<size_t>(1, distinct.size() / unitCount_));
  window_ = std::max<uint32_t>(2, (uint32_t(workers_.size()) + perUnit) / perUnit + 1);
  while (window_ > 2 && window_ * unitBytes > kMostHeldBytes) --window_;
  if (unitBytes * 2 > kMostHeldBytes) window_ = 1;
}

void TiledPicture::Serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    taskReady_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    if (stopping_) return;
    RunOneTask(lock);
  }
}

bool TiledPicture::RunOneTask(std::unique_lock<std::mutex>& lock) {
  if (tasks_.empty()) return false;
  std::shared_ptr<Tile> tile = std::move(tasks_.front());
  tasks_.pop_front();
  lock.unlock();
  DecodeOne(*tile);
  lock.lock();
  tileDone_.notify_all();
  return true;
}

void TiledPicture::DecodeOne(Tile& tile) {
  TileImage image;
  bool decoded = false;
  const bool alone = grid_.cells.size() == 1;
  CodecError error = RunSilenced(options_.stderrSilencer, [&] {
    decoded = DecodeTile(source_, table_, *tile.item, fileSize_, options_.limits.framePixels, !alone, image);
    return CodecError::kNone;
  });
  if (error == CodecError::kNone &&
      (!decoded || image.width != grid_.tileWidth || image.height != grid_.tileHeight))
    error = CodecError::kCorrupt;
  std::lock_guard lock(mutex_);
  tile.image = std::move(image);
  tile.error = error;
  tile.done = true;
}

void TiledPicture::MakeUnit(uint32_t position) {
  const Orientation& orientation = grid_.orientation;
  const uint32_t index = orientation.flipY ? unitCount_ - 1 - position : position;
  const uint32_t extent = orientation.transpose ? grid_.width : grid_.height;
  const uint32_t low = index * unitSize_, high = std::min(low + unitSize_, extent);
  Unit unit;
  unit.index = index;
  unit.firstRow = orientation.flipY ? extent - high : low;
  unit.endRow = orientation.flipY ? extent - low : high;
  unit.tiles.reserve(tilesPerUnit_);
  std::vector<std::shared_ptr<Tile>> fresh;
  for (uint32_t k = 0; k < tilesPerUnit_; ++k) {
    const Item* item = orientation.transpose ? grid_.cells[size_t(k) * grid_.columns + index]
                                             : grid_.cells[size_t(index) * grid_.columns + k];
    std::shared_ptr<Tile> tile = known_[item->id].lock();
    if (!tile) {
      tile = std::make_shared<Tile>();
      tile->item = item;
      known_[item->id] = tile;
      fresh.push_back(tile);
    }
    unit.tiles.push_back(std::move(tile));
  }
  units_.push_back(std::move(unit));
  {
    std::lock_guard lock(mutex_);
    for (std::shared_ptr<Tile>& tile : fresh) tasks_.push_back(std::move(tile));
  }
  taskReady_.notify_all();
}

const TiledPicture::Unit* TiledPicture::UnitAt(uint32_t index) const {
  for (const Unit& unit : units_) {
    if (unit.index == index) return &unit;
  }
  return nullptr;
}

CodecError TiledPicture::WaitFor(uint32_t firstRow, uint32_t endRow) {
  // The units the rows fall in. A pair of rows takes its chroma from the unit of its first row, even where
  // a flipped picture of odd size puts a unit's edge between the two, so no unit beyond them is needed.
  while (madeUnits_ < unitCount_ && (units_.empty() || units_.back().endRow < endRow)) MakeUnit(madeUnits_++);
  std::unique_lock lock(mutex_);
  for (const Unit& unit : units_) {
    if (unit.endRow <= firstRow || unit.firstRow >= endRow) continue;
    for (const std::shared_ptr<Tile>& tile : unit.tiles) {
      while (!tile->done) {
        if (!RunOneTask(lock)) tileDone_.wait(lock);
      }
      if (tile->error != CodecError::kNone) return tile->error;
    }
  }
  return CodecError::kNone;
}

// The tiles' layout and the mapping to the JPEG's YCbCr, from the first tile; every other tile must share it.
CodecError TiledPicture::FixColour() {
  const TileImage& first = units_.front().tiles.front()->image;
  layout_ = first.planes;
  const int matrix = haveColourBox_ ? colourMatrix_ : first.matrix;
  const bool fullRange = haveColourBox_ ? colourFullRange_ : first.fullRange;
  if (!MappingFor(matrix, fullRange, layout_.mapping)) return CodecError::kUnsupported;
  colourFixed_ = true;
  return CodecError::kNone;
}

void TiledPicture::Gather(uint32_t y, uint32_t count) {
  const Orientation& orientation = grid_.orientation;
  const int planeCount = layout_.kind == Planes::Kind::kGray ? 1 : 3;
  for (int p = 0; p < planeCount; ++p) {
    const int shiftX = p > 0 ? layout_.shiftX : 0, shiftY = p > 0 ? layout_.shiftY : 0;
    const int outShiftY = orientation.transpose ? shiftX : shiftY;
    const uint32_t sourceWidth = Subsampled(grid_.width, shiftX),
                   sourceHeight = Subsampled(grid_.height, shiftY);
    const uint32_t planeWidth = orientation.transpose ? sourceHeight : sourceWidth;
    const uint32_t planeHeight = orientation.transpose ? sourceWidth : sourceHeight;
    // Tiles of a grid have even sizes; a picture of one tile may not.
    const uint32_t tileWidth = Subsampled(grid_.tileWidth, shiftX),
                   tileHeight = Subsampled(grid_.tileHeight, shiftY);
    const uint32_t first = y >> outShiftY, end = std::min(planeHeight, ((y + count - 1) >> outShiftY) + 1);
    scratch_[p].resize(size_t(planeWidth) * (end - first));
    if (orientation.transpose) {
      GatherTransposed(p, first, end, planeWidth, planeHeight, tileWidth, tileHeight);
      continue;
    }
    for (uint32_t row = first; row < end; ++row) {
      uint8_t* out = scratch_[p].data() + size_t(row - first) * planeWidth;
      const uint32_t along = orientation.flipY ? planeHeight - 1 - row : row;
      const Unit* unit = UnitAt(along / tileHeight);
      for (uint32_t k = 0; k < tilesPerUnit_; ++k) {
        const Planes& planes = unit->tiles[k]->image.planes;
        const uint32_t start = k * tileWidth, length = std::min(tileWidth, planeWidth - start);
        const uint8_t* in = planes.plane[p] + size_t(along % tileHeight) * planes.stride[p];
        if (!orientation.flipX) {
          std::memcpy(out + start, in, length);
        } else {
          uint8_t* to = out + planeWidth - 1 - start;
          for (uint32_t i = 0; i < length; ++i) *(to - i) = in[i];
        }
      }
    }
  }
}

// Rows of a transposed picture are columns of its tiles: each tile row is read once for all the band's rows
// that fall in one unit, its neighbouring samples going to neighbouring rows.
void TiledPicture::GatherTransposed(int p, uint32_t first, uint32_t end, uint32_t planeWidth,
                                    uint32_t planeHeight, uint32_t tileWidth, uint32_t tileHeight) {
  const Orientation& orientation = grid_.orientation;
  auto alongOf = [&](uint32_t row) { return orientation.flipY ? planeHeight - 1 - row : row; };
  for (uint32_t row = first; row < end;) {
    const uint32_t along = alongOf(row), index = along / tileWidth;
    uint32_t runEnd = row + 1;
    while (runEnd < end && alongOf(runEnd) / tileWidth == index) ++runEnd;
    const Unit* unit = UnitAt(index);
    const uint32_t rows = runEnd - row;
    const ptrdiff_t step = orientation.flipY ? -1 : 1;  // from one row's source column to the next row's
    uint8_t* out = scratch_[p].data() + size_t(row - first) * planeWidth;
    for (uint32_t k = 0; k < tilesPerUnit_; ++k) {
      const Planes& planes = unit->tiles[k]->image.planes;
      const uint32_t start = k * tileHeight, length = std::min(tileHeight, planeWidth - start);
      const uint8_t* in = planes.plane[p] + along % tileWidth;
      for (uint32_t i = 0; i < length; ++i) {
        const uint8_t* source = in + size_t(i) * planes.stride[p];
        uint8_t* to = out + (orientation.flipX ? planeWidth - 1 - (start + i) : start + i);
        for (uint32_t r = 0; r < rows; ++r) to[size_t(r) * planeWidth] = source[ptrdiff_t(r) * step];
      }
    }
    row = runEnd;
  }
}

CodecError TiledPicture::Read(const Ycbcr420Band& band, uint32_t y, uint32_t count) {
  if (!started_) {
    StartWorkers();
    started_ = true;
  }
  // A unit goes once the rows are past it, so that the next one is decoded beside as few as can be.
  while (!units_.empty() && units_.front().endRow <= y) units_.pop_front();
  while (madeUnits_ < unitCount_ && units_.size() < window_) MakeUnit(madeUnits_++);
  if (CodecError error = WaitFor(y, y + count); error != CodecError::kNone) return error;
  if (!colourFixed_) {
    if (CodecError error = FixColour(); error != CodecError::kNone) return error;
  }
  // Only the units the rows need are decoded yet.
  for (const Unit& unit : units_) {
    if (unit.endRow <= y || unit.firstRow >= y + count) continue;
    for (const std::shared_ptr<Tile>& tile : unit.tiles) {
      const Planes& planes = tile->image.planes;
      if (planes.kind != layout_.kind || planes.shiftX != layout_.shiftX || planes.shiftY != layout_.shiftY)
        return CodecError::kCorrupt;
    }
  }
  Gather(y, count);
  const Orientation& orientation = grid_.orientation;
  Planes turned = layout_;
  turned.step = 1;
  turned.shiftX = orientation.transpose ? layout_.shiftY : layout_.shiftX;
  turned.shiftY = orientation.transpose ? layout_.shiftX : layout_.shiftY;
  const uint32_t width = grid_.OutputWidth();
  for (int p = 0; p < 3; ++p) {
    turned.plane[p] = scratch_[p].data();
    turned.stride[p] = p == 0 ? width : Subsampled(width, turned.shiftX);
  }
  for (uint32_t i = 0; i < count; i += 2) {
    uint8_t* luma1 = i + 1 < count ? band.y + (i + 1) * band.yStride : nullptr;
    FillRowPair(turned, width, i, band.y + i * band.yStride, luma1, band.cb + (i / 2) * band.chromaStride,
                band.cr + (i / 2) * band.chromaStride);
  }
  handedOut_ = true;
  return CodecError::kNone;
}

}  // namespace codecs::heif
