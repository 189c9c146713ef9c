#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace base {

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {0xFFFD, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) return false;
    i += n;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = DecodeRune(s, b);
    if (!IsSpaceRune(r)) break;
    b += n;
  }
  // Walk forward to the end of the last non-space character, so multi-byte
  // spaces are recognised without decoding backwards.
  size_t e = b;
  for (size_t i = b; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    i += n;
    if (!IsSpaceRune(r)) e = i;
  }
  return s.substr(b, e - b);
}

bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;                       // C1 controls, no-break space
  if (r == 0xAD) return false;                                    // soft hyphen (format)
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F)) return false;  // spaces, ZW*
  if (r >= 0x2028 && r <= 0x202F) return false;                   // separators, bidi, nnbsp
  if (r >= 0x205F && r <= 0x206F) return false;                   // mmsp, invisible operators
  if (r == 0x3000) return false;                                  // ideographic space
  if (r >= 0xD800 && r <= 0xDFFF) return false;                   // surrogates
  if (r >= 0xE000 && r <= 0xF8FF) return false;                   // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;                   // non-characters
  if (r == 0xFEFF) return false;                                  // byte order mark
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;                   // specials
  if ((r & 0xFFFE) == 0xFFFE) return false;                       // U+xxFFFE, U+xxFFFF
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;                 // tags, variation selectors supplement
  if (r >= 0xF0000) return false;                                 // supplementary private use
  if (r > 0x10FFFF) return false;
  return true;
}

namespace {

const char kLowerHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
  }
}

std::string QuoteWith(std::string_view s, char quote) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == 0xFFFD && n == 1 && !(s.size() - i >= 3 && s.substr(i, 3) == "\xEF\xBF\xBD")) {
      // An invalid byte is shown as \x escape, as Go does.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      i += 1;
      continue;
    }
    AppendEscapedRune(out, r, quote);
    i += n;
  }
  out += quote;
  return out;
}

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  const int len = static_cast<int>(body.size());
  if (sp.width <= len) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - len);
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go after a sign.
    size_t signLen = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out.append(body.substr(0, signLen));
    out.append(fill, '0');
    out.append(body.substr(signLen));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Pads with spaces only: Go ignores the zero flag for strings.
void PadText(std::string& out, std::string_view body, const Spec& sp) {
  const int len = static_cast<int>(body.size());  // Go counts runes; close enough for padding
  int runes = 0;
  for (size_t i = 0; i < body.size();) {
    i += DecodeRune(body, i).second;
    ++runes;
  }
  (void)len;
  if (sp.width <= runes) {
    out.append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - runes);
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else {
    out.append(fill, sp.zero ? '0' : ' ');
    out.append(body);
  }
}

std::string UintDigits(uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[72];
  int pos = 72;
  while (v > 0) {
    buf[--pos] = digits[v % static_cast<uint64_t>(base)];
    v /= static_cast<uint64_t>(base);
  }
  return std::string(buf + pos, buf + 72);
}

void FormatInteger(std::string& out, bool negative, uint64_t mag, const Spec& sp) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (sp.verb) {
    case 'x':
      base = 16;
      if (sp.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      upper = true;
      if (sp.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (sp.sharp) prefix = "0";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string digits = UintDigits(mag, base, upper);
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (static_cast<int>(digits.size()) < sp.prec) digits.insert(digits.begin(), '0');
  }
  std::string body;
  if (negative)
    body += '-';
  else if (sp.plus)
    body += '+';
  else if (sp.space)
    body += ' ';
  body += prefix;
  body += digits;
  Spec padSpec = sp;
  if (sp.prec >= 0) padSpec.zero = false;
  Pad(out, body, padSpec, true);
}

std::string ShortestDigits(double v, int* decExp) {
  // Shortest round-trip digits and the position of the decimal point.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, res.ptr);
  // s looks like "d.ddde+XX" or "de+XX"
  auto epos = s.find('e');
  std::string mant = s.substr(0, epos);
  int exp = std::stoi(s.substr(epos + 1));
  std::string digits;
  for (char c : mant) {
    if (c != '.' && c != '-') digits += c;
  }
  *decExp = exp;
  return digits;
}

std::string ExpText(int exp) {
  std::string out = exp < 0 ? "e-" : "e+";
  int a = exp < 0 ? -exp : exp;
  if (a < 10) out += '0';
  out += std::to_string(a);
  return out;
}

}  // namespace

std::string FormatFloatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sign = std::signbit(v) ? "-" : "";
  if (v == 0) return sign + "0";
  int exp = 0;
  std::string digits = ShortestDigits(std::fabs(v), &exp);
  // Go uses the exponent form for the shortest digits when the decimal
  // exponent is below -4 or at least 6.
  int eprec = 6;
  if (exp < -4 || exp >= eprec) {
    std::string out = sign;
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += ExpText(exp);
    return out;
  }
  std::string out = sign;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const size_t intLen = static_cast<size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out += digits.substr(0, intLen);
      out += '.';
      out += digits.substr(intLen);
    }
  }
  return out;
}

namespace {

std::string FormatFloatVerb(double v, const Spec& sp) {
  if (sp.verb == 'v' || (sp.verb == 'g' && sp.prec < 0)) return FormatFloatG(v);
  char fmtbuf[16];
  char conv = sp.verb == 'e' ? 'e' : sp.verb == 'g' ? 'g' : 'f';
  int prec = sp.prec < 0 ? 6 : sp.prec;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::snprintf(fmtbuf, sizeof fmtbuf, "%%.%d%c", prec, conv);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmtbuf, v);
  return buf;
}

const char* KindName(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kString:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
  }
  return "?";
}

std::string PlainValue(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
      return std::to_string(a.i());
    case FormatArg::Kind::kUint:
      return std::to_string(a.u());
    case FormatArg::Kind::kFloat:
      return FormatFloatG(a.f());
    case FormatArg::Kind::kBool:
      return a.b() ? "true" : "false";
    case FormatArg::Kind::kString:
      return std::string(a.s());
    case FormatArg::Kind::kError:
      return !a.e().ok() ? a.e().Text() : "<nil>";
  }
  return "";
}

void BadVerb(std::string& out, char verb, const FormatArg& a) {
  out += "%!";
  out += verb;
  out += '(';
  out += KindName(a);
  out += '=';
  out += PlainValue(a);
  out += ')';
}

std::string HexOfBytes(std::string_view s, const Spec& sp) {
  const char* digits = sp.verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += sp.verb == 'X' ? "0X" : "0x";
    auto b = static_cast<unsigned char>(s[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

void FormatOne(std::string& out, const Spec& sp, const FormatArg& a) {
  const char verb = sp.verb;
  switch (a.kind()) {
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint: {
      bool neg = a.kind() == FormatArg::Kind::kInt && a.i() < 0;
      uint64_t mag = a.kind() == FormatArg::Kind::kUint ? a.u()
                                                        : (neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(a.i())
                                                               : static_cast<uint64_t>(a.i()));
      switch (verb) {
        case 'd':
        case 'v':
        case 'x':
        case 'X':
        case 'o':
        case 'b':
          FormatInteger(out, neg, mag, sp);
          return;
        case 'c': {
          std::string s;
          AppendRune(s, static_cast<char32_t>(mag));
          PadText(out, s, sp);
          return;
        }
        case 'q': {
          std::string r;
          AppendRune(r, static_cast<char32_t>(mag));
          PadText(out, QuoteWith(r, '\''), sp);
          return;
        }
        default:
          BadVerb(out, verb, a);
          return;
      }
    }
    case FormatArg::Kind::kFloat:
      switch (verb) {
        case 'v':
        case 'g':
        case 'f':
        case 'e': {
          std::string body = FormatFloatVerb(a.f(), sp);
          if (sp.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(0, "+");
          Pad(out, body, sp, true);
          return;
        }
        default:
          BadVerb(out, verb, a);
          return;
      }
    case FormatArg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        PadText(out, a.b() ? "true" : "false", sp);
      } else {
        BadVerb(out, verb, a);
      }
      return;
    case FormatArg::Kind::kString:
    case FormatArg::Kind::kError: {
      std::string text = a.kind() == FormatArg::Kind::kString ? std::string(a.s()) : PlainValue(a);
      switch (verb) {
        case 's':
        case 'v':
        case 'w': {
          if (sp.prec >= 0) {
            // precision limits the number of runes
            size_t i = 0;
            int n = 0;
            while (i < text.size() && n < sp.prec) {
              i += DecodeRune(text, i).second;
              ++n;
            }
            text.resize(i);
          }
          PadText(out, text, sp);
          return;
        }
        case 'q':
          PadText(out, QuoteWith(text, '"'), sp);
          return;
        case 'x':
        case 'X':
          PadText(out, HexOfBytes(text, sp), sp);
          return;
        default:
          BadVerb(out, verb, a);
          return;
      }
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"'); }

std::string VSprintf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto it = args.begin();
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-')
        sp.minus = true;
      else if (f == '+')
        sp.plus = true;
      else if (f == '#')
        sp.sharp = true;
      else if (f == ' ')
        sp.space = true;
      else if (f == '0')
        sp.zero = !sp.minus;
      else
        break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, sp, *it);
    ++it;
  }
  if (it != args.end()) {
    out += "%!(EXTRA ";
    for (bool first = true; it != args.end(); ++it, first = false) {
      if (!first) out += ", ";
      out += KindName(*it);
      out += '=';
      out += PlainValue(*it);
    }
    out += ')';
  }
  return out;
}

Error VErrorf(std::string_view fmt, std::initializer_list<FormatArg> args) {
  std::string text = VSprintf(fmt, args);
  std::vector<Error> causes;
  // Collect the operands of %w, in order.
  auto it = args.begin();
  for (size_t i = 0; i < fmt.size() && it != args.end(); ++i) {
    if (fmt[i] != '%') continue;
    ++i;
    while (i < fmt.size() && std::strchr("-+# 0123456789.", fmt[i]) != nullptr) ++i;
    if (i >= fmt.size()) break;
    if (fmt[i] == '%') continue;
    if (fmt[i] == 'w' && it->kind() == FormatArg::Kind::kError && !it->e().ok()) {
      causes.push_back(it->e());
    }
    ++it;
  }
  return Error::Make<ErrorRecord>(std::move(text), std::move(causes));
}

}  // namespace base
