// Controller ids derived from the controller's Ed25519 key.
//
// An id of this form names exactly one key: the cloud enrols it only with a
// proof from a key that derives to it, so nobody can enrol a controller's id
// before the controller itself does, although the id is shown to anybody on
// the LAN. Ids of the older, random form stay valid; they are bound to the
// key of their first keyed enrolment instead.
//
// The form: "k1-" followed by the first 16 bytes of SHA-256 of
// "zelvix-controller-id\0" and the raw 32-byte public key, in lower-case
// unpadded base32 (RFC 4648 alphabet): 29 characters of [a-z2-7-], usable
// as they are in URLs, mDNS TXT records and file names.
#pragma once

#include <string>
#include <string_view>

namespace cloudprotocol {

inline constexpr std::string_view kKeyIDPrefix = "k1-";
inline constexpr size_t kKeyIDLength = 29;

// The id that publicKey (raw, 32 bytes) derives to; "" for a key of another
// size.
std::string KeyDerivedID(std::string_view publicKey);
// Whether id has the key-derived form (whatever key it came from).
bool IsKeyDerivedID(std::string_view id);

}  // namespace cloudprotocol
