// The stripes' symbols held, the tables fitted, and the stripes coded and written in order.
#include "scan_assembler.h"

#include <setjmp.h>

#include <new>

#include "pipeline.h"

// libjpeg's table maker, exported by the library but declared only in its private headers.
extern "C" void jpeg_gen_optimal_table(j_compress_ptr compress, JHUFF_TBL* table, long counts[]);

namespace codecs {

namespace {

// Collects the symbols recorded for a picture's stripes and writes them as one JPEG scan. Add
// takes the stripes in order and holds them. If they stay within the byte limit, Finish sums their
// counts, fits Huffman tables, puts these in the first stripe's header and codes the stripes
// through RunBands. Once the limit is passed, the header goes out as it came and the held stripes,
// then each later one as Add receives it, are coded with the tables it already carries. On both
// roads the coder is set before WriteStripe runs, and Finish comes last because it writes the
// closing marker.
constexpr uint8_t kDht = 0xC4;

// A table counts only when its flag is set; MakeCoder gives the other numbers empty codes.
struct Tables {
  std::array<JHUFF_TBL, NUM_HUFF_TBLS> dc{}, ac{};
  std::array<bool, NUM_HUFF_TBLS> hasDc{}, hasAc{};
};

// Calls `visit(isAc, number, at)` for each table of each DHT marker in `header`, `at` being where the
// table's sixteen counts begin; false when a marker does not hold what it says.
template <typename Visit>
bool ForEachTable(std::span<const uint8_t> header, Visit visit) {
  // Skips the two bytes of SOI, which has no length field.
  size_t at = 2;
  while (at + 4 <= header.size() && header[at] == 0xFF) {
    uint8_t marker = header[at + 1];
    size_t length = size_t{header[at + 2]} << 8 | header[at + 3];
    // A marker's length includes its own two bytes but not the two of the marker itself: at 2 with
    // length 31, the next marker begins at 35.
    size_t end = at + 2 + length;
    if (length < 2 || end > header.size()) return false;
    if (marker == kDht) {
      for (size_t table = at + 4; table < end;) {
        if (table + 17 > end) return false;
        size_t count = 0;
        for (int i = 1; i <= 16; ++i) count += header[table + i];
        // The limit of 256 also keeps ReadTables within the huffval array.
        if (count > 256 || table + 17 + count > end) return false;
        int number = header[table] & 0x0F;
        if (number >= NUM_HUFF_TBLS) return false;
        // The high four bits give the class and the low four the number, so 0x11 is AC table 1.
        visit(header[table] >> 4 != 0, number, table + 1);
        table += 17 + count;
      }
    }
    // Only reaching the scan header counts as success; a header that runs out before it returns
    // false.
    if (marker == 0xDA) return true;
    at = end;
  }
  return false;
}

bool ReadTables(std::span<const uint8_t> header, Tables& tables) {
  return ForEachTable(header, [&](bool isAc, int number, size_t at) {
    JHUFF_TBL& table = isAc ? tables.ac[number] : tables.dc[number];
    (isAc ? tables.hasAc : tables.hasDc)[number] = true;
    table.bits[0] = 0;
    int count = 0;
    // Copies and sums the counts in one go; the sum says how many symbol values follow the sixteen
    // counts.
    for (int i = 1; i <= 16; ++i) count += table.bits[i] = header[at + i - 1];
    for (int i = 0; i < count; ++i) table.huffval[i] = header[at + 16 + i];
  });
}

// The header with every table its DHT markers carry replaced by the one fitted for it, in the same order.
std::vector<uint8_t> WithTables(std::span<const uint8_t> header, const Tables& fitted) {
  std::vector<uint8_t> out;
  out.reserve(header.size() + 512);
  size_t at = 2;
  out.insert(out.end(), header.begin(), header.begin() + 2);
  while (at + 4 <= header.size()) {
    uint8_t marker = header[at + 1];
    size_t end = at + 2 + (size_t{header[at + 2]} << 8 | header[at + 3]);
    if (marker != kDht) {
      out.insert(out.end(), header.begin() + long(at), header.begin() + long(end));
    } else {
      size_t start = out.size();
      // The length stays zero until the tables are in, since fitted tables rarely have the size of
      // those they replace.
      out.insert(out.end(), {0xFF, kDht, 0, 0});
      for (size_t table = at + 4; table < end;) {
        size_t count = 0;
        // The old counts serve only to step over the old table.
        for (int i = 1; i <= 16; ++i) count += header[table + i];
        bool isAc = header[table] >> 4 != 0;
        int number = header[table] & 0x0F;
        const JHUFF_TBL& replacement = isAc ? fitted.ac[number] : fitted.dc[number];
        out.push_back(header[table]);
        int newCount = 0;
        for (int i = 1; i <= 16; ++i) out.push_back(replacement.bits[i]), newCount += replacement.bits[i];
        out.insert(out.end(), replacement.huffval, replacement.huffval + newCount);
        table += 17 + count;
      }
      // Leaves out the marker's two bytes: one table of 10 symbols takes 4 + 17 + 10 = 31 bytes,
      // so the length is 29.
      size_t length = out.size() - start - 2;
      out[start + 2] = uint8_t(length >> 8), out[start + 3] = uint8_t(length);
    }
    if (marker == 0xDA) break;
    at = end;
  }
  return out;
}

// A compression session of its own, only for libjpeg's table maker and its errors.
struct TableMaker {
  jpeg_compress_struct compress{};
  LibjpegErrors error{};
  bool created = false;
  ~TableMaker() {
    if (created) jpeg_destroy_compress(&compress);
  }
};

bool FitTables(TableMaker& maker, const SymbolCounts& counts, Tables& fitted) {
  InstallLibjpegErrors(reinterpret_cast<j_common_ptr>(&maker.compress), maker.error);
  // An error in the libjpeg calls below lands here. The session and the tables belong to the
  // caller, so they outlive the jump and the session is still destroyed.
  if (setjmp(maker.error.jump)) return false;
  jpeg_create_compress(&maker.compress);
  maker.created = true;
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    if (counts.dcUsed[t]) {
      // The table maker alters the counts it is given, so it works on a copy. The 257th entry is
      // the one it reserves so that no symbol gets a code of all ones.
      std::array<long, 257> scratch = counts.dc[t];
      jpeg_gen_optimal_table(&maker.compress, &fitted.dc[t], scratch.data());
      fitted.hasDc[t] = true;
    }
    if (counts.acUsed[t]) {
      std::array<long, 257> scratch = counts.ac[t];
      jpeg_gen_optimal_table(&maker.compress, &fitted.ac[t], scratch.data());
      fitted.hasAc[t] = true;
    }
  }
  return true;
}

ScanCoder MakeCoder(const Tables& tables, const std::vector<std::pair<uint8_t, uint8_t>>& blockTables) {
  std::array<HuffmanCodes, NUM_HUFF_TBLS> dc, ac;
  for (int t = 0; t < NUM_HUFF_TBLS; ++t) {
    dc[t] = tables.hasDc[t] ? DeriveCodes(tables.dc[t]) : HuffmanCodes{};
    ac[t] = tables.hasAc[t] ? DeriveCodes(tables.ac[t]) : HuffmanCodes{};
  }
  return ScanCoder(blockTables, dc, ac);
}

// The held stripes coded on several threads and written in order.
class HeldStripes final : public BandWork {
 public:
  using Coder = CodecError (*)(void* context, uint32_t band, std::vector<uint8_t>& buffer);
  // Room for the most slots RunBands may use. The held stripes are only referenced and must
  // outlive this object.
  HeldStripes(int fd, unsigned maxWorkers, std::vector<ScanSymbols>& held, Coder coder, void* context)
      : fd_(fd),
        buffers_(size_t{maxWorkers} + 2),
        coded_(size_t{maxWorkers} + 2),
        held_(held),
        coder_(coder),
        context_(context) {}
  void WorkersStarted(unsigned workers) override { workers_ = workers; }
  // The calling thread codes its share of the stripes too, rather than only write them.
  CodecError Make(size_t slot, uint32_t band) override {
    // With 3 workers the calling thread codes bands 3, 7, 11 and so on. Band 0 is made before
    // WorkersStarted, while the count is still 0, so it is left to Work, as is every band when
    // there are no workers.
    coded_[slot] = workers_ > 0 && band % (workers_ + 1) == workers_;
    return coded_[slot] ? coder_(context_, band, buffers_[slot]) : CodecError::kNone;
  }
  CodecError Work(size_t slot, uint32_t band) override {
    return coded_[slot] ? CodecError::kNone : coder_(context_, band, buffers_[slot]);
  }
  CodecError Finish(size_t slot, uint32_t band) override {
    std::vector<uint8_t>& bytes = buffers_[slot];
    if (!WriteAll(fd_, bytes.data(), bytes.size())) return CodecError::kIo;
    held_[band] = ScanSymbols{};
    return CodecError::kNone;
  }

 private:
  const int fd_;
  std::vector<std::vector<uint8_t>> buffers_;
  // One char a slot rather than vector<bool>, whose packed bits would make threads on different
  // slots touch the same memory.
  std::vector<char> coded_;  // the slot's stripe was coded when it was made
  unsigned workers_ = 0;
  std::vector<ScanSymbols>& held_;
  Coder coder_;
  void* context_;
};

}  // namespace

// Several workers may run this at once, so the output goes only into the caller's buffer.
CodecError ScanAssembler::WriteStripe(uint32_t band, const ScanSymbols& symbols,
                                      std::vector<uint8_t>& buffer) {
  buffer.clear();
  // Restart markers cycle through eight: band 1 gets RST0, band 8 RST7 and band 9 RST0 again. Band
  // 0 follows the header directly.
  if (band > 0) buffer.insert(buffer.end(), {0xFF, uint8_t(JPEG_RST0 + (band - 1) % 8)});
  return coder_->Write(symbols, buffer) ? CodecError::kNone : CodecError::kIo;
}

CodecError ScanAssembler::StartStreaming() {
  // From here on Add codes stripes at once and Finish skips the fitting.
  streaming_ = true;
  Tables standard;
  if (!ReadTables(header_, standard)) return CodecError::kIo;
  coder_.emplace(MakeCoder(standard, held_.front().blockTables));
  if (!WriteAll(fd_, header_.data(), header_.size())) return CodecError::kIo;
  for (uint32_t band = 0; band < held_.size(); ++band) {
    if (CodecError error = WriteStripe(band, held_[band], buffer_); error != CodecError::kNone) return error;
    if (!WriteAll(fd_, buffer_.data(), buffer_.size())) return CodecError::kIo;
    // Emptied, not erased: the size of the list is the next band number Add expects and the total
    // Finish checks.
    held_[band] = ScanSymbols{};
  }
  return CodecError::kNone;
}

CodecError ScanAssembler::Add(uint32_t band, std::span<const uint8_t> header, ScanSymbols&& symbols) {
  if (band != held_.size()) return CodecError::kIo;
  if (band == 0) header_.assign(header.begin(), header.end());
  heldBytes_ += symbols.HeldBytes();
  held_.push_back(std::move(symbols));
  if (streaming_) {
    if (CodecError error = WriteStripe(band, held_[band], buffer_); error != CodecError::kNone) return error;
    held_[band] = ScanSymbols{};
    return WriteAll(fd_, buffer_.data(), buffer_.size()) ? CodecError::kNone : CodecError::kIo;
  }
  // Checked after the stripe is stored, so the one that passes the limit is written along with
  // those before it. Reaching the limit exactly still holds.
  if (heldBytes_ > heldLimit_) return StartStreaming();
  return CodecError::kNone;
}

CodecError ScanAssembler::Finish(unsigned maxWorkers) {
  if (held_.size() != stripeCount_) return CodecError::kIo;
  if (!streaming_) {
    SymbolCounts counts;
    for (const ScanSymbols& stripe : held_) counts.Add(stripe.counts);
    std::unique_ptr<TableMaker> maker(new (std::nothrow) TableMaker);
    std::unique_ptr<Tables> fitted(new (std::nothrow) Tables);
    if (!maker || !fitted) return CodecError::kOutOfMemory;
    if (!FitTables(*maker, counts, *fitted)) return CodecError::kIo;
    // Must be set before RunBands, whose threads code through it.
    coder_.emplace(MakeCoder(*fitted, held_.front().blockTables));
    std::vector<uint8_t> header = WithTables(header_, *fitted);
    if (!WriteAll(fd_, header.data(), header.size())) return CodecError::kIo;
    // Captures nothing, so it converts to the plain function pointer HeldStripes takes; the
    // assembler travels as the context.
    auto code = [](void* context, uint32_t band, std::vector<uint8_t>& buffer) {
      auto* self = static_cast<ScanAssembler*>(context);
      return self->WriteStripe(band, self->held_[band], buffer);
    };
    HeldStripes stripes(fd_, maxWorkers, held_, code, this);
    if (CodecError error = RunBands(stripes, stripeCount_, maxWorkers); error != CodecError::kNone)
      return error;
  }
  const uint8_t end[2] = {0xFF, JPEG_EOI};
  return WriteAll(fd_, end, 2) ? CodecError::kNone : CodecError::kIo;
}

}  // namespace codecs
