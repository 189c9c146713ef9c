/*
 * Converts between bytes and base64 text through lookup tables, one quantum of three bytes or four
 * characters at a time. Encoding indexes an alphabet; decoding uses the inverse tables, built at
 * compile time, and stops at the first fault with its byte position.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace base {

namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a real entry, since sextets run from 0 to 63.
constexpr uint8_t kInvalid = 0xff;

// Inverts an alphabet: 'A' maps to 0, 'B' to 1. "=" and line breaks stay kInvalid, so the decoder
// handles them apart.
constexpr std::array<uint8_t, 256> decodeMap(const char* alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) m[static_cast<unsigned char>(alphabet[i])] = i;
  return m;
}

constexpr auto kStdDecode = decodeMap(kStdAlphabet);
constexpr auto kURLDecode = decodeMap(kURLAlphabet);

Error corrupt(size_t at) { return Error::New(Sprintf("illegal base64 data at input byte %d", at)); }

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Encoding enc) {
  const char* alphabet = enc.urlSafe ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  // Going through unsigned char keeps bytes of 0x80 and above from sign-extending into the
  // neighbouring bits.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  // Missing bytes count as zero bits: "M" gives "TQ==", or "TQ" unpadded.
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[v >> 18 & 63];
  out += alphabet[v >> 12 & 63];
  if (rest == 2) out += alphabet[v >> 6 & 63];
  if (enc.padded) out.append(3 - rest, '=');
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc) {
  const auto& map = enc.urlSafe ? kURLDecode : kStdDecode;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t si = 0;
  while (true) {
    // One quantum: up to four sextets, line breaks skipped.
    uint8_t q[4] = {0, 0, 0, 0};
    size_t j = 0;
    bool last = false;
    while (j < 4) {
      if (si == text.size()) {
        if (j == 0) return out;
        // Padded "TWFuTQ" ends with si 6 and j 2, so byte 4 is reported.
        if (j == 1 || enc.padded) return corrupt(si - j);
        last = true;
        break;
      }
      const char c = text[si++];
      const uint8_t v = map[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        q[j++] = v;
        continue;
      }
      if (isLineBreak(c)) continue;
      if (c != '=' || !enc.padded) return corrupt(si - 1);
      // Padding ends the text: "=" after two sextets needs a second one.
      if (j < 2) return corrupt(si - 1);
      if (j == 2) {
        while (si < text.size() && isLineBreak(text[si])) ++si;
        if (si == text.size()) return corrupt(text.size());
        // "TQ=A" is reported at byte 2, the first "=".
        if (text[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < text.size() && isLineBreak(text[si])) ++si;
      if (si < text.size()) return corrupt(si);
      last = true;
      break;
    }
    // j sextets yield j - 1 bytes; unread ones are still zero.
    const uint32_t w = uint32_t{q[0]} << 18 | uint32_t{q[1]} << 12 | uint32_t{q[2]} << 6 | q[3];
    out += static_cast<char>(w >> 16 & 0xff);
    if (j >= 3) out += static_cast<char>(w >> 8 & 0xff);
    if (j == 4) out += static_cast<char>(w & 0xff);
    if (last) return out;
  }
}

}  // namespace base
