// Header detection and the per-byte pixel contexts of the image model.
#include "image/image_model.h"

namespace tulvo {

namespace {

std::int32_t wrapAdd(std::int32_t a, std::uint32_t b) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + b); }

}  // namespace

std::int32_t ImageModel::pixelBack(std::uint32_t k) const {
  return state_.historyAt(static_cast<std::uint32_t>(state_.bytePosition) - k);
}

std::uint32_t ImageModel::littleEndianBack(std::uint32_t lowestBack) const {
  return static_cast<std::uint32_t>(pixelBack(lowestBack)) | static_cast<std::uint32_t>(pixelBack(lowestBack - 1)) << 8 |
         static_cast<std::uint32_t>(pixelBack(lowestBack - 2)) << 16 |
         static_cast<std::uint32_t>(pixelBack(lowestBack - 3)) << 24;
}

std::uint32_t ImageModel::littleEndianAt(std::uint32_t q) const {
  return static_cast<std::uint32_t>(state_.historyAt(q)) | static_cast<std::uint32_t>(state_.historyAt(q + 1)) << 8 |
         static_cast<std::uint32_t>(state_.historyAt(q + 2)) << 16 |
         static_cast<std::uint32_t>(state_.historyAt(q + 3)) << 24;
}

ImageModel::ImageModel(ModellingSession& session)
    : state_(session.state),
      notes_(session.notes),
      tables_{DirectProbabilityTable(session.meter, 65536), DirectProbabilityTable(session.meter, 65536),
              DirectProbabilityTable(session.meter, 65536), DirectProbabilityTable(session.meter, 65536),
              DirectProbabilityTable(session.meter, 65536), DirectProbabilityTable(session.meter, 131072)},
      bank_(session, static_cast<std::uint32_t>(256 * 1024) << session.state.tableLevel, kContextCount) {}

void ImageModel::detectHeaders() {
  detectBmpHeader();
  detectTiffHeader();
}

// The last 54 bytes as a BMP file header: byte 54 back is its first byte ('B'), so the field at
// file offset f starts 54 - f bytes back.
void ImageModel::detectBmpHeader() {
  if (pixelBack(54) != 'B' || pixelBack(53) != 'M') return;
  if (littleEndianBack(44) != 54 || littleEndianBack(40) != 40 || littleEndianBack(24) != 0) return;
  const std::int32_t width = static_cast<std::int32_t>(littleEndianBack(36));
  const std::int32_t height = static_cast<std::int32_t>(littleEndianBack(32));
  // Three bytes for every pixel of the width raised to a multiple of 4 pixels. This equals the
  // file's padded row only when the width is a multiple of 4; the format keeps it anyway.
  rowLength_ = static_cast<std::int32_t>(((static_cast<std::uint32_t>(width) + 3u) & ~3u) * 3u);
  imageEnd_ = state_.bytePosition;
  if (rowLength_ <= 196607 && height <= 65535) {
    imageEnd_ = wrapAdd(state_.bytePosition, static_cast<std::uint32_t>(rowLength_) * static_cast<std::uint32_t>(height));
    notes_.found("BMP %dx%d", rowLength_ / 3, height);
  }
}

void ImageModel::detectTiffHeader() {
  const std::uint32_t position = static_cast<std::uint32_t>(state_.bytePosition);
  if (state_.lastFourBytes == 0x49492A00u) tiffHeaderAt_ = state_.bytePosition;
  // Only a first directory at offset 8 is followed.
  if (position - static_cast<std::uint32_t>(tiffHeaderAt_) == 4u && state_.lastFourBytes != 0x08000000u) {
    tiffHeaderAt_ = 0;
  }
  if (tiffHeaderAt_ != 0 && position - static_cast<std::uint32_t>(tiffHeaderAt_) == 200u) readTiffDirectory();
}

// Reads the first directory, which starts 4 bytes after the signature's end (file offset 8):
// an entry count, then 12-byte entries of tag, type, count and value. Only entries that lie
// wholly in the bytes already coded are read, at most 16, and one fewer than the count.
void ImageModel::readTiffDirectory() {
  const std::uint32_t start = static_cast<std::uint32_t>(tiffHeaderAt_);
  const std::int32_t position = state_.bytePosition;
  rowLength_ = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t compression = 0;
  std::int32_t samples = 0;
  std::int32_t entriesLeft = state_.historyAt(start + 4) + 256 * state_.historyAt(start + 5);
  const std::int32_t readLimit = wrapAdd(position, static_cast<std::uint32_t>(-12));
  for (std::uint32_t entry = start + 6;; entry += 12) {
    if (--entriesLeft <= 0) break;
    if (static_cast<std::int32_t>(entry) >= readLimit) break;
    const std::int32_t tag = state_.historyAt(entry) + 256 * state_.historyAt(entry + 1);
    const std::int32_t type = state_.historyAt(entry + 2) + 256 * state_.historyAt(entry + 3);
    const std::uint32_t count = littleEndianAt(entry + 4);
    const std::int32_t value = static_cast<std::int32_t>(littleEndianAt(entry + 8));
    if (count != 1 || (type != 3 && type != 4)) continue;
    if (tag == 256) width = value;
    else if (tag == 257) height = value;
    else if (tag == 259) compression = value;
    else if (tag == 277) samples = value;
  }
  const std::uint32_t area = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height);
  if (width > 0 && height > 0 && static_cast<std::int32_t>(area) > 50 && compression == 1 && (samples == 1 || samples == 3)) {
    imageEnd_ = wrapAdd(tiffHeaderAt_, area * static_cast<std::uint32_t>(samples));
    rowLength_ = static_cast<std::int32_t>(static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(samples));
  }
  if (imageEnd_ > position) {
    notes_.found("TIFF %dx%dx%d", width, height, samples);
  } else {
    rowLength_ = 0;
    tiffHeaderAt_ = 0;
  }
}

// The neighbours of the byte about to be coded: W left, N above, NW above-left, NE above-right,
// all of the same colour channel (three bytes per pixel).
void ImageModel::setByteContexts() {
  const std::uint32_t w = static_cast<std::uint32_t>(rowLength_);
  const std::int32_t west = pixelBack(3);
  const std::int32_t north = pixelBack(w);
  const std::int32_t northWest = pixelBack(w + 3);
  const std::int32_t northEast = pixelBack(w - 3);
  const std::int32_t b1 = pixelBack(1);
  const std::int32_t b2 = pixelBack(2);
  const std::uint32_t color = static_cast<std::uint32_t>(state_.bytePosition % 3);

  // Bytes are at most 255, so none of these sums can overflow; spread is never negative since
  // 4 x (sum of squares) >= sum^2.
  const std::int32_t sum = west + northEast + north + northWest;
  const std::int32_t mean = sum >> 2;
  const std::int32_t spread =
      ((west * west + northEast * northEast + north * north + northWest * northWest) - sum * sum / 4) >> 2;
  const std::int32_t logVar = fixedLog2(spread & 65535);

  const auto u = [](std::int32_t v) { return static_cast<std::uint32_t>(v); };
  bank_.setContext(combineHash(1, u(west >> 2), u(north >> 2), color));
  bank_.setContext(combineHash(2, u(west >> 2), u(b1 >> 2), color));
  bank_.setContext(combineHash(3, u(west >> 2), u(b2 >> 2), color));
  bank_.setContext(combineHash(4, u(north >> 2), u(b1 >> 2), color));
  bank_.setContext(combineHash(5, u(north >> 2), u(b2 >> 2), color));
  bank_.setContext(combineHash(6, u((west + north) >> 1), color));
  bank_.setContext(combineHash(7, u((west + north) >> 3), u(b1 >> 5), u(b2 >> 5), color));
  bank_.setContext(combineHash(8, u(mean), u(logVar >> 5), color));

  // Linear predictions of the byte; negative ones wrap to high contexts inside the table.
  tables_[0].setContextBase((west + north) >> 1);
  tables_[1].setContextBase((west + north - northWest) >> 1);
  tables_[2].setContextBase((2 * west - pixelBack(6)) >> 1);
  tables_[3].setContextBase((2 * north - pixelBack(2 * w)) >> 1);
  tables_[4].setContextBase((west + north - northEast) >> 1);
  // Bits 6 and 7 of logVar above half the mean.
  tables_[5].setContextBase(((2 * logVar) & 0x180) | (mean >> 1));
}

}  // namespace tulvo
