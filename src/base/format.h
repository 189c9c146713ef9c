// Text formatting with Go's printf verbs, so that the system's messages can be
// written exactly as they are quoted ("读取 %q: %w").
//
// Supported verbs: %v %s %q %d %x %X %o %b %c %t %f %e %g %w %%, with the
// flags "-+# 0", a width and a precision ("%02X", "%08X", "%.2f", "%-6s").
// %q quotes a text like Go's strconv.Quote: double quotes, backslash escapes
// for quotes, backslashes and non-printable characters, printable Unicode
// (Chinese) kept as it is. %w prints an Error's text; Errorf keeps every %w
// operand recognisable through base::Is.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

class FormatArg {
 public:
  enum class Kind { kInt, kUint, kFloat, kBool, kString, kError };

  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::kInt), i_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>, int> = 0>
  FormatArg(T v) : kind_(Kind::kUint), u_(static_cast<uint64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_enum_v<T>, int> = 0>
  FormatArg(T v) : FormatArg(static_cast<std::underlying_type_t<T>>(v)) {}  // NOLINT
  FormatArg(double v) : kind_(Kind::kFloat), f_(v) {}                       // NOLINT
  FormatArg(float v) : kind_(Kind::kFloat), f_(v) {}                        // NOLINT
  FormatArg(bool v) : kind_(Kind::kBool), b_(v) {}                          // NOLINT
  FormatArg(std::string_view v) : kind_(Kind::kString), s_(v) {}            // NOLINT
  FormatArg(const std::string& v) : kind_(Kind::kString), s_(v) {}          // NOLINT
  FormatArg(const char* v) : kind_(Kind::kString), s_(v ? v : "") {}        // NOLINT
  FormatArg(const Error& v) : kind_(Kind::kError), e_(&v) {}                // NOLINT

  Kind kind() const { return kind_; }
  int64_t i() const { return i_; }
  uint64_t u() const { return u_; }
  double f() const { return f_; }
  bool b() const { return b_; }
  std::string_view s() const { return s_; }
  const Error& e() const { return *e_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  bool b_ = false;
  std::string_view s_;
  const Error* e_ = nullptr;
};

std::string VSprintf(std::string_view fmt, std::initializer_list<FormatArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... args) {
  return VSprintf(fmt, {FormatArg(args)...});
}

Error VErrorf(std::string_view fmt, std::initializer_list<FormatArg> args);

// An error with a formatted text; the operands of %w become its causes.
template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return VErrorf(fmt, {FormatArg(args)...});
}

// Go's strconv.Quote.
std::string Quote(std::string_view s);

// Go's unicode.IsPrint, for the characters the system meets: letters, marks,
// numbers, punctuation, symbols and the ASCII space. Controls, format
// characters, separators other than U+0020, surrogates, private use and
// non-characters are not printable.
bool IsPrintRune(char32_t r);

// Decodes one UTF-8 character at s[i]; returns the rune and its length, or
// U+FFFD with length 1 for an invalid byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 encoding of r.
void AppendRune(std::string& out, char32_t r);

// Whether s is well-formed UTF-8 (shortest forms only, no surrogates,
// nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

// s with every byte that does not begin a well-formed character replaced
// by U+FFFD. Text from outside (a phone's request, a header, a command's
// output) passes through this before it becomes part of an error text, a
// log line or a D-Bus string: a peer such as the D-Bus daemon drops the
// connection of a sender whose string is not UTF-8.
std::string ToValidUTF8(std::string_view s);

// Go's unicode.IsSpace.
bool IsSpaceRune(char32_t r);

// Go's strings.TrimSpace: leading and trailing Unicode white space removed;
// invalid bytes stay.
std::string_view TrimSpace(std::string_view s);

// Go's %v of a float64, strconv.FormatFloat(v, 'g', -1, 64): the shortest
// digits that read back exactly, in exponent form when the decimal exponent is
// below -4 or at least 6 ("1e+06", "0.0001", "123456").
std::string FormatFloatG(double v);

}  // namespace base
