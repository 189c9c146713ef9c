// SLCAN parser and record splitting: arbitrary bytes from a serial port must
// never crash the backend, every parsed frame must re-encode to a record that
// parses back to the same frame, and errors must be malformed-record errors
// or the adapter's refusals.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>

#include "canio/slcan.h"

namespace {

// A port that hands out the input in chunks whose sizes come from the input.
class ChunkPort : public canio::SerialPort {
 public:
  ChunkPort(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  base::Error Close() override { return base::Error(); }
  base::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (pos_ >= size_) return size_t{0};
    size_t chunk = 1 + (data_[pos_] % 97);
    chunk = std::min({chunk, n, size_ - pos_});
    std::copy(data_ + pos_, data_ + pos_ + chunk, buf);
    pos_ += chunk;
    return chunk;
  }
  base::Error ResetInputBuffer() override { return base::Error(); }
  base::Error ResetOutputBuffer() override { return base::Error(); }
  base::Error SetReadTimeout(base::Duration) override { return base::Error(); }
  base::Result<size_t> Write(const uint8_t*, size_t n) override { return n; }
  bool Done() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

void checkRoundTrip(const canio::Frame& f) {
  auto rec = canio::encodeSLCANFrame(f);
  if (!rec.ok()) abort();  // the parser only produces encodable frames
  auto back = canio::parseSLCANFrame(std::string_view(*rec).substr(0, rec->size() - 1));
  if (!back.ok() || back->ID != f.ID || back->Flags != f.Flags || back->Data != f.Data) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view whole(reinterpret_cast<const char*>(data), size);
  auto direct = canio::parseSLCANFrame(whole);
  if (direct.ok()) {
    checkRoundTrip(*direct);
  } else if (!base::Is(direct.error(), canio::ErrMalformedSLCAN)) {
    abort();
  }

  auto port = std::make_unique<ChunkPort>(data, size);
  ChunkPort* p = port.get();
  auto backend = canio::newSLCANBackend(std::move(port), "/dev/fuzz");
  // Each call consumes input or reports the idle signal once it is used up.
  for (size_t guard = 0; guard < 4 * size + 8; ++guard) {
    auto r = backend->readFrame();
    if (r.ok()) {
      checkRoundTrip(*r);
      continue;
    }
    if (r.error().SameAs(canio::errInternalQueueEmpty)) {
      if (p->Done()) break;
      continue;
    }
    // Malformed records, and the adapter's refusals (BEL), cost one record each.
    if (!base::Is(r.error(), canio::ErrMalformedSLCAN) && !base::Is(r.error(), canio::ErrSLCANRefused)) abort();
  }
  backend->close().Ignore();
  return 0;
}
