// Base64 (RFC 4648) in the two forms the system's peers use: the standard
// alphabet with padding (JSON byte fields, key material, HTTP Basic
// credentials, WebSocket keys) and the URL- and file-name-safe alphabet
// without padding (identifiers and tokens that travel in URLs and headers).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

struct Base64Encoding {
  bool urlSafe = false;  // "-" and "_" in place of "+" and "/"
  bool padded = true;    // "=" fills the last quantum to four characters
};

// Standard alphabet, padded (RFC 4648 section 4).
inline constexpr Base64Encoding kBase64Std{false, true};
// URL-safe alphabet, no padding (section 5, padding omitted per 3.2).
inline constexpr Base64Encoding kBase64RawURL{true, false};

std::string Base64Encode(std::string_view data, Base64Encoding enc = kBase64Std);

// Decodes text the way Go's encoding/base64 does, whose messages the
// system's clients know: line breaks (CR, LF) anywhere are skipped; a padded
// encoding needs every quantum complete and "=" only at the end, an
// unpadded one refuses "="; a single character left over never decodes.
// The bits beyond the last whole byte are not checked. A failure reads
// "illegal base64 data at input byte N", N counting bytes of text from 0.
Result<std::string> Base64Decode(std::string_view text, Base64Encoding enc = kBase64Std);

}  // namespace base
