// JSON text as the API writes it everywhere.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends JSON text the way Go's encoder writes it: <, > and & as \u
// escapes (so JSON can sit inside HTML) and the two JavaScript line
// separators U+2028 and U+2029 escaped. Those characters can only stand
// inside strings of valid JSON, so the meaning is unchanged.
void AppendHTMLSafeJSON(std::string& out, std::string_view json);

}  // namespace base
