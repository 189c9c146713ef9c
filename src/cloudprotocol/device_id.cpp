/*
 * Derives a text id from a raw 32-byte public key by hashing, and checks an id's form without
 * needing the key.
 */
#include "cloudprotocol/device_id.h"

#include <openssl/sha.h>

namespace cloudprotocol {

namespace {
constexpr char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr size_t kIDBytes = 16;
// The explicit length of 21 keeps the trailing NUL, which a plain literal conversion would drop,
// changing every id.
constexpr std::string_view kDomain{"zelvix-controller-id\0", 21};
}  // namespace

std::string KeyDerivedID(std::string_view publicKey) {
  if (publicKey.size() != 32) return "";
  std::string input(kDomain);
  input.append(publicKey);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out(kKeyIDPrefix);
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < kIDBytes; ++i) {
    buffer = (buffer << 8) | digest[i];
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // 128 bits give 25 full characters and 3 bits over; zeros fill those up to a 26th, making 29
  // with the prefix.
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

bool IsKeyDerivedID(std::string_view id) {
  if (id.size() != kKeyIDLength || id.substr(0, kKeyIDPrefix.size()) != kKeyIDPrefix) return false;
  for (char c : id.substr(kKeyIDPrefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

}  // namespace cloudprotocol
