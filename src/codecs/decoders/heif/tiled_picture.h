// The tiled road: a picture of coded tiles (tile_grid.h) handed to the encoder band by band as the JPEG's
// YCbCr, its tiles decoded a row of them at a time (a column of them for a picture turned a quarter),
// several tiles side by side on threads from the process's budget, while the encoder takes the rows before.
// Memory holds the decoded tiles of a row or two of them, not the picture; a tile seen before in a row still
// held (a grid that repeats one tile) is decoded once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "codec.h"
#include "direct_picture.h"
#include "heif_colour.h"
#include "item_table.h"
#include "threads.h"
#include "tile_grid.h"

namespace codecs::heif {

// One tile decoded to 8-bit planes: copied out of its decoder, which is gone, or, for a picture of one tile,
// still in it.
struct TileImage {
  Planes planes;  // kind, planes, strides and subsampling; the mapping is the picture's
  uint32_t width = 0, height = 0;
  int matrix = 2;
  bool fullRange = false;
  std::vector<uint8_t> pixels;
  std::unique_ptr<DirectPicture> decoder;
};

// Decodes `item`'s stream into `tile`, on the calling thread alone when `oneThread`; false when the stream
// gives no 8-bit picture.
bool DecodeTile(const Source& source, const ItemTable& table, const Item& item, uint64_t fileSize,
                uint64_t framePixels, bool oneThread, TileImage& tile);

class TiledPicture {
 public:
  // `colourMatrix` and `colourFullRange` are the colour box's, when `haveColourBox`; else the first tile's
  // stream's are taken.
  TiledPicture(const Source& source, const ItemTable& table, const TileGrid& grid, uint64_t fileSize,
               const DecoderOptions& options, bool haveColourBox, int colourMatrix, bool colourFullRange);
  ~TiledPicture();
  TiledPicture(const TiledPicture&) = delete;
  TiledPicture& operator=(const TiledPicture&) = delete;

  // Writes the picture's rows `y` to `y + count` into `band`, as the JPEG's 4:2:0 YCbCr. Rows are asked
  // for in order; `y` is even.
  CodecError Read(const Ycbcr420Band& band, uint32_t y, uint32_t count);
  // True once a band has been handed out: before it, a failure may still be left to libheif.
  bool handedOut() const { return handedOut_; }

 private:
  struct Tile {
    const Item* item = nullptr;
    TileImage image;
    bool done = false;
    CodecError error = CodecError::kNone;
  };
  // A row of tiles (a column, when the picture is transposed): the tiles along it, in order.
  struct Unit {
    uint32_t index = 0;                 // its row (or column) in the grid
    uint32_t firstRow = 0, endRow = 0;  // the output rows it gives
    std::vector<std::shared_ptr<Tile>> tiles;
  };

  void MakeUnit(uint32_t position);
  void StartWorkers();
  void Serve();
  void DecodeOne(Tile& tile);
  bool RunOneTask(std::unique_lock<std::mutex>& lock);
  CodecError WaitFor(uint32_t firstRow, uint32_t endRow);
  CodecError FixColour();
  const Unit* UnitAt(uint32_t index) const;
  void Gather(uint32_t y, uint32_t count);
  void GatherTransposed(int plane, uint32_t first, uint32_t end, uint32_t planeWidth, uint32_t planeHeight,
                        uint32_t tileWidth, uint32_t tileHeight);

  const Source& source_;
  const ItemTable& table_;
  const TileGrid grid_;
  const uint64_t fileSize_;
  const DecoderOptions options_;
  const bool haveColourBox_;
  const int colourMatrix_;
  const bool colourFullRange_;
  const uint32_t unitCount_, unitSize_, tilesPerUnit_;
  uint32_t window_ = 2;  // units held at once

  std::deque<Unit> units_;  // in output order
  uint32_t madeUnits_ = 0;
  std::unordered_map<uint32_t, std::weak_ptr<Tile>> known_;  // tiles by item, while a unit holds them

  std::mutex mutex_;
  std::condition_variable taskReady_, tileDone_;
  std::deque<std::shared_ptr<Tile>> tasks_;
  std::vector<std::thread> workers_;
  ThreadGrant grant_;
  bool stopping_ = false, started_ = false;

  Planes layout_;  // the tiles' kind, subsampling and mapping, from the first tile
  bool colourFixed_ = false, handedOut_ = false;
  // The band's samples turned as the output shows them, for FillRowPair.
  std::vector<uint8_t> scratch_[3];
};

}  // namespace codecs::heif
