/*
 * Builds a ZIP archive of a folder piece by piece while the caller pulls blocks. next() alternates
 * between takeBlock, which hands out a full block, and step, which does one small piece of work in
 * the current phase: scan, entries with their compression, central directory, end records. CRC and
 * sizes are unknown when a local header is written, so they follow the data in a descriptor and
 * are kept in written_ for the central directory. offset_ supplies the positions stored in the
 * archive, so whatever is appended before the end records must be added to it.
 */
#include "bases/reader/DeflateZipStream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "bases/kernel/Logging.hpp"
#include "bases/reader/Crc32.hpp"
#include "bases/reader/FileChangeCheck.hpp"

namespace qvn::reader {

namespace {

// Deleter for the compressor: deflateEnd frees zlib's inner state and needs the struct intact, so
// the delete comes second.
void endDeflate(z_stream* stream) {
  ::deflateEnd(stream);
  delete stream;
}

std::unique_ptr<z_stream, void (*)(z_stream*)> newDeflater() {
  auto stream = std::unique_ptr<z_stream, void (*)(z_stream*)>(new z_stream{}, &endDeflate);
  // Negative window bits select raw deflate without zlib's header and checksum, which is the form
  // a ZIP entry holds; 15 means a 32 KiB window.
  if (::deflateInit2(stream.get(), 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    stream.release();  // never initialised: nothing to end
    throw std::runtime_error("Cannot initialise the deflate compressor");
  }
  return stream;
}

}  // namespace

// Touches nothing on disk; the scan waits for the first next(). chunkSize must be above 0, or
// takeBlock would report an empty block again and again, and must fit zlib's 32-bit buffer
// counters.
DeflateZipStream::DeflateZipStream(std::string absoluteDir, std::size_t chunkSize, bool strict)
    : dir_(std::move(absoluteDir)),
      chunkSize_(chunkSize),
      strict_(strict),
      logger_(kernel::getLogger("reader")),
      zstream_(nullptr, &endDeflate) {}

DeflateZipStream::~DeflateZipStream() = default;

// Works until a block is full or the archive is complete. The caller's old buffer is often swapped
// into out_ and reused, so its former contents are lost.
bool DeflateZipStream::next(std::vector<std::uint8_t>& block) {
  try {
    while (phase_ != Phase::Done) {
      if (takeBlock(block)) return true;
      step();
    }
  } catch (...) {
    // A failure ends the stream for good: with Done set and out_ empty, a later call returns false
    // instead of going on from a half-written entry.
    phase_ = Phase::Done;
    out_.clear();
    file_.reset();
    zstream_.reset();
    throw;
  }
  // The end records may leave bytes behind after the loop; they go out as one block, and the call
  // after that returns false.
  if (out_.empty()) return false;
  block.swap(out_);
  out_.clear();
  return true;
}

// Hands out one complete block when there is one.
bool DeflateZipStream::takeBlock(std::vector<std::uint8_t>& block) {
  if (out_.size() < chunkSize_) return false;
  // An exact fit is swapped without copying. compressStep never fills out_ beyond chunkSize_, so
  // only headers, descriptors and end records can push it past that.
  if (out_.size() == chunkSize_) {
    block.swap(out_);
    out_.clear();
  } else {
    // With a chunk size of 100 and 130 bytes waiting, 100 are copied out and 30 move to the front.
    block.assign(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(chunkSize_));
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(chunkSize_));
  }
  return true;
}

// Does a limited amount of work per call, so that next() can look for a full block in between.
void DeflateZipStream::step() {
  switch (phase_) {
    case Phase::Scan:
      scan_ = scanFolder(dir_);
      written_.reserve(scan_.size());
      phase_ = Phase::Entry;
      break;
    case Phase::Entry:
      if (entry_ < scan_.size()) {
        startEntry();
      } else {
        // All entries are written, so offset_ is now where the central directory begins. entry_
        // starts again from 0, this time as an index into written_.
        centralStart_ = offset_;
        entry_ = 0;
        phase_ = Phase::Central;
      }
      break;
    case Phase::Compress:
      compressStep();
      break;
    case Phase::Central:
      if (entry_ < written_.size()) {
        appendCentral();
      } else {
        phase_ = Phase::End;
      }
      break;
    case Phase::End:
      appendEnd();
      phase_ = Phase::Done;
      logger_->debug("ZIP build END: mode=deflate");
      break;
    case Phase::Done:
      break;
  }
}

void DeflateZipStream::startEntry() {
  const ScanEntry& entry = scan_[entry_];
  // Runs before any byte of the entry is appended. In strict mode it may throw, which ends the
  // archive; otherwise the entry takes what the file holds now, since the recorded sizes come from
  // the compressor and not from the scan.
  checkFileUnchanged(entry, strict_, *logger_);
  Written record;
  record.name = entry.arcname;
  record.isDir = entry.isDir;
  record.dos = dosDateTime(entry.mtime);
  record.offset = offset_;
  ZipEntryFields fields;
  fields.name = record.name;
  fields.isDir = record.isDir;
  // A directory has no data, and an empty deflate "stream" is rejected by unzip: store it.
  fields.method = record.isDir ? ZIP_METHOD_STORE : ZIP_METHOD_DEFLATE;
  fields.dos = record.dos;
  fields.localHeaderOffset = record.offset;
  // The header's length depends on the name, so it is measured from the growth of out_.
  const std::size_t before = out_.size();
  appendLocalHeader(out_, fields, 0);
  offset_ += out_.size() - before;
  written_.push_back(std::move(record));
  // A directory is finished with its header: no data, no descriptor, and zero CRC and sizes in its
  // record.
  if (entry.isDir) {
    ++entry_;
    return;
  }
  startCompression(entry);
}

void DeflateZipStream::startCompression(const ScanEntry& entry) {
  phase_ = Phase::Compress;
  crc_ = 0;
  // Every file gets a complete deflate stream, if only an empty one: tools reject a deflated entry without one.
  zstream_ = newDeflater();
  // Assumed until a regular file is open. Each early return below then leaves an entry without
  // input, which compressStep finishes as an empty stream with CRC 0.
  inputEnded_ = true;
  // O_NONBLOCK keeps open() from waiting on a pipe that has no writer, before fstat can reject it.
  file_.reset(::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file_) {
    logger_->error("Error reading file {}: {}", entry.path, std::strerror(errno));
    return;
  }
  struct stat st {};
  if (::fstat(file_.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    file_.reset();  // pipes and devices are not read: they could block the stream forever
    return;
  }
  ::posix_fadvise(file_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  inputEnded_ = false;
}

// One read of input or one round of compressor output.
void DeflateZipStream::compressStep() {
  z_stream& z = *zstream_;
  // Reads only once the compressor has used up the previous input, because input_ is overwritten.
  if (z.avail_in == 0 && !inputEnded_) {
    if (input_.size() != chunkSize_) input_.resize(chunkSize_);
    ssize_t got = ::read(file_.get(), input_.data(), input_.size());
    // An interrupted read changes nothing; next() simply calls step again.
    if (got < 0 && errno == EINTR) return;
    if (got < 0) {
      // Keep the archive readable: end this entry's deflate stream here and record what it holds.
      logger_->error("Error reading file {}: {}", scan_[entry_].path, std::strerror(errno));
      got = 0;
    }
    if (got == 0) {
      inputEnded_ = true;
      file_.reset();
    }
    // The CRC covers the uncompressed bytes, so it is taken before they are compressed.
    crc_ = crc32Update(crc_, input_.data(), static_cast<std::size_t>(got));
    z.next_in = input_.data();
    z.avail_in = static_cast<uInt>(got);
  }
  // Compressed bytes go straight into the free room of the current block.
  // next() hands out every complete block before stepping, so there is always room here.
  const std::size_t used = out_.size();
  // Opens the block to full size, then trims what deflate left unused. With chunkSize_ 1000 and
  // 300 used, deflate gets 700; if 200 stay free, out_ ends at 800.
  out_.resize(chunkSize_);
  z.next_out = out_.data() + used;
  z.avail_out = static_cast<uInt>(out_.size() - used);
  // Z_FINISH has to be repeated until Z_STREAM_END. The phase stays Compress meanwhile, so each
  // further step offers fresh room.
  const int result = ::deflate(&z, inputEnded_ ? Z_FINISH : Z_NO_FLUSH);
  out_.resize(out_.size() - z.avail_out);
  if (result == Z_STREAM_ERROR) throw std::runtime_error("Deflate compressor failed");
  if (result == Z_STREAM_END) endEntry();
}

void DeflateZipStream::endEntry() {
  Written& record = written_.back();
  if (zstream_) {
    record.crc = static_cast<std::uint32_t>(crc_);
    // zlib's own totals are recorded, so they match the streamed data even when the file changed
    // or a read failed.
    record.compressedSize = zstream_->total_out;
    record.uncompressedSize = zstream_->total_in;
    zstream_.reset();
  }
  file_.reset();
  // compressStep leaves offset_ alone, so the entry's compressed bytes are added here in one sum,
  // before the descriptor is measured.
  offset_ += record.compressedSize;
  const bool zip64 = record.compressedSize >= ZIP_LIMIT || record.uncompressedSize >= ZIP_LIMIT;
  const std::size_t before = out_.size();
  appendDataDescriptor(out_, record.crc, record.compressedSize, record.uncompressedSize, zip64);
  offset_ += out_.size() - before;
  ++entry_;
  phase_ = Phase::Entry;
}

// Repeats the local header's name, method and time, now with CRC, sizes and offset. The method
// must be chosen by the same rule as in startEntry.
void DeflateZipStream::appendCentral() {
  const Written& record = written_[entry_++];
  ZipEntryFields fields;
  fields.name = record.name;
  fields.isDir = record.isDir;
  fields.method = record.isDir ? ZIP_METHOD_STORE : ZIP_METHOD_DEFLATE;
  fields.dos = record.dos;
  fields.crc = record.crc;
  fields.compressedSize = record.compressedSize;
  fields.uncompressedSize = record.uncompressedSize;
  fields.localHeaderOffset = record.offset;
  const std::size_t before = out_.size();
  appendCentralHeader(out_, fields);
  offset_ += out_.size() - before;
}

void DeflateZipStream::appendEnd() {
  const std::uint64_t count = written_.size();
  const std::uint64_t centralSize = offset_ - centralStart_;
  // The plain end record has only 16-bit counts and 32-bit sizes and offsets, so larger values
  // need the ZIP64 records, which must come before it.
  if (count > ZIP_COUNT_LIMIT || centralSize >= ZIP_LIMIT || centralStart_ >= ZIP_LIMIT) {
    appendZip64End(out_, count, centralSize, centralStart_);
    // The locator points at the ZIP64 end record, which directly follows the central directory: a
    // start of 1000 and a size of 200 give 1200.
    appendZip64Locator(out_, centralStart_ + centralSize);
  }
  // Qualified because the member function of the same name hides the free one.
  qvn::reader::appendEnd(out_, count, centralSize, centralStart_);
}

}  // namespace qvn::reader
