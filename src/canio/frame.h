// One CAN or CAN FD frame and the data-length rules shared by every backend.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace canio {

using FrameFlags = uint16_t;

inline constexpr FrameFlags FlagExtended = 0x01;  // 29-bit identifier
inline constexpr FrameFlags FlagRemote = 0x02;    // remote request
inline constexpr FrameFlags FlagFD = 0x04;        // CAN FD frame
inline constexpr FrameFlags FlagBRS = 0x08;       // FD bit-rate switch
inline constexpr FrameFlags FlagESI = 0x10;       // FD error state indicator

inline constexpr uint32_t kMaxStandardID = 0x7FF;
inline constexpr uint32_t kMaxExtendedID = 0x1FFFFFFF;

// A frame's payload: up to 64 bytes (every CAN FD length) held in place, so
// that receiving a frame allocates nothing; a longer one (only ever built to
// be refused by a send) lives on the heap. Reads like a byte vector.
class Payload {
 public:
  static constexpr size_t kInline = 64;
  using value_type = uint8_t;
  using size_type = size_t;
  using iterator = uint8_t*;
  using const_iterator = const uint8_t*;

  Payload() = default;
  Payload(std::initializer_list<uint8_t> bytes) { assign(bytes.begin(), bytes.end()); }
  Payload(const std::vector<uint8_t>& v) { assign(v.begin(), v.end()); }  // NOLINT: reads as the vector it replaced
  Payload(std::span<const uint8_t> s) { assign(s.begin(), s.end()); }     // NOLINT
  Payload(size_t n, uint8_t value) { assign(n, value); }
  Payload(const Payload& o) { assign(o.begin(), o.end()); }
  Payload(Payload&& o) noexcept : heap_(std::move(o.heap_)), size_(o.size_) {
    if (size_ <= kInline) std::memcpy(inline_.data(), o.inline_.data(), size_);
    o.heap_.clear();
    o.size_ = 0;
  }
  Payload& operator=(const Payload& o) {
    if (this != &o) assign(o.begin(), o.end());
    return *this;
  }
  Payload& operator=(Payload&& o) noexcept {
    if (this == &o) return *this;
    size_ = o.size_;
    heap_ = std::move(o.heap_);
    if (size_ <= kInline) std::memcpy(inline_.data(), o.inline_.data(), size_);
    o.heap_.clear();
    o.size_ = 0;
    return *this;
  }
  Payload& operator=(const std::vector<uint8_t>& v) {
    assign(v.begin(), v.end());
    return *this;
  }
  Payload& operator=(std::initializer_list<uint8_t> bytes) {
    assign(bytes.begin(), bytes.end());
    return *this;
  }

  template <std::input_iterator It>
  void assign(It first, It last) {
    const auto n = static_cast<size_t>(std::distance(first, last));
    if (n <= kInline) {
      heap_.clear();
      std::copy(first, last, inline_.begin());
    } else {
      heap_.assign(first, last);
    }
    size_ = n;
  }
  void assign(size_t n, uint8_t value) {
    resize(0);
    resize(n, value);
  }
  void resize(size_t n, uint8_t value = 0) {
    if (n <= kInline) {
      if (size_ > kInline) {
        std::memcpy(inline_.data(), heap_.data(), n);
        heap_.clear();
      } else if (n > size_) {
        std::fill(inline_.begin() + static_cast<ptrdiff_t>(size_), inline_.begin() + static_cast<ptrdiff_t>(n), value);
      }
    } else {
      if (size_ <= kInline) heap_.assign(inline_.begin(), inline_.begin() + static_cast<ptrdiff_t>(size_));
      heap_.resize(n, value);
    }
    size_ = n;
  }
  void clear() { resize(0); }
  void push_back(uint8_t b) {
    resize(size_ + 1);
    data()[size_ - 1] = b;
  }

  uint8_t* data() { return size_ > kInline ? heap_.data() : inline_.data(); }
  const uint8_t* data() const { return size_ > kInline ? heap_.data() : inline_.data(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t& operator[](size_t i) { return data()[i]; }
  const uint8_t& operator[](size_t i) const { return data()[i]; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }

  std::span<const uint8_t> span() const { return {data(), size_}; }
  operator std::span<const uint8_t>() const { return span(); }  // NOLINT
  // A copy as a vector, for callers that keep the bytes as one.
  operator std::vector<uint8_t>() const { return {begin(), end()}; }  // NOLINT

  friend bool operator==(const Payload& a, const Payload& b) { return std::ranges::equal(a.span(), b.span()); }
  friend bool operator==(const Payload& a, const std::vector<uint8_t>& b) { return std::ranges::equal(a.span(), b); }

 private:
  std::array<uint8_t, kInline> inline_{};
  std::vector<uint8_t> heap_;  // used only above kInline bytes
  size_t size_ = 0;
};

// Prints like a byte container (test failure messages).
std::ostream& operator<<(std::ostream& os, const Payload& p);

struct Frame {
  uint32_t ID = 0;
  Payload Data;
  FrameFlags Flags = 0;
  // Receive time as the backend reports it; 0 on frames built for sending.
  uint64_t TimestampMicros = 0;
  // Local time at which the reader built the frame; zero on frames to send.
  std::chrono::system_clock::time_point ReceivedAt{};

  // True when every bit of f is set.
  bool Has(FrameFlags f) const { return (Flags & f) == f; }
};

// The CAN FD payload lengths, in ascending order.
inline constexpr std::array<uint8_t, 16> kFDLengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// The 4-bit DLC code of a payload length; nullopt for a length outside the FD set.
std::optional<uint8_t> dataLenToDLC(size_t len);
// The payload length of a DLC code; nullopt for codes above 15.
std::optional<size_t> dlcToDataLen(uint8_t dlc);
inline bool IsFDLength(size_t len) { return dataLenToDLC(len).has_value(); }

// A classic data frame with a standard identifier and no flags.
base::Result<Frame> NewFrame(uint32_t id, std::span<const uint8_t> data);
// A CAN FD data frame; flags FlagFD plus FlagExtended/FlagBRS as asked.
base::Result<Frame> NewFDFrame(uint32_t id, std::span<const uint8_t> data, bool extended, bool brs);
// A copy with its own payload (frames are value types, so this is a plain copy;
// kept as a named operation for the places that keep a frame beyond a call).
inline Frame copyFrame(const Frame& f) { return f; }

}  // namespace canio
