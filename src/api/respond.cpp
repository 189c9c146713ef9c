#include "api/respond.h"

#include "api/server.h"
#include "base/format.h"
#include "base/json_text.h"
#include "driver/errors.h"

namespace api {

const base::Error& ErrDeviceNotFound = motion::ErrDeviceNotFound;

namespace {

// Go's encoder escapes <, > and & (so JSON can sit inside HTML) and the two
// JavaScript line separators; browsers and the web app see the same bytes
// as from any other controller.
std::string dumpCompact(const json& value) {
  std::string out;
  base::AppendHTMLSafeJSON(out, value.dump(-1, ' ', false, json::error_handler_t::replace));
  return out;
}

}  // namespace

void writeJSONText(httpserver::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void writeJSON(httpserver::ResponseWriter& w, int status, const json& value) {
  std::string text = dumpCompact(value);
  text.push_back('\n');
  writeJSONText(w, status, text);
}

std::string envelopeText(std::string_view dataJSON) {
  std::string out = "{\"code\":0";
  if (!dataJSON.empty()) {
    out += ",\"data\":";
    out += dataJSON;
  }
  out += "}";
  return out;
}

std::string jsonText(const json& value) { return dumpCompact(value); }

void writeOK(httpserver::ResponseWriter& w) { writeJSONText(w, 200, "{\"code\":0}\n"); }

void writeData(httpserver::ResponseWriter& w, const json& data) {
  json env;
  env["code"] = 0;
  env["data"] = data;
  writeJSON(w, 200, env);
}

void writeErr(httpserver::ResponseWriter& w, int status, std::string_view message) {
  json env;
  env["code"] = 1;
  if (!message.empty()) env["message"] = message;
  writeJSON(w, status, env);
}

void writeDriverErr(httpserver::ResponseWriter& w, const base::Error& err) {
  int status = 500;
  if (base::Is(err, driver::ErrUnsupported)) {
    status = 501;
  } else if (base::Is(err, driver::ErrInvalidArgument) || base::Is(err, driver::ErrNotEnabled)) {
    status = 400;
  }
  writeErr(w, status, err.Text());
}

int waitStatus(const base::Error& err) {
  if (base::Is(err, motion::ErrBusy) || base::Is(err, device::ErrDeviceBusy)) return 503;
  return 0;
}

void writeMotionResult(httpserver::ResponseWriter& w, const base::Error& err) {
  if (err.ok()) {
    writeOK(w);
  } else if (base::Is(err, motion::ErrStopLatched)) {
    writeErr(w, 409, err.Text());
  } else if (base::Is(err, ErrDeviceNotFound)) {
    writeErr(w, 404, err.Text());
  } else if (int status = waitStatus(err); status != 0) {
    writeErr(w, status, err.Text());
  } else {
    writeDriverErr(w, err);
  }
}

namespace {

// A DOM builder that remembers why parsing stopped.
class FirstValueSax : public nlohmann::detail::json_sax_dom_parser<json> {
 public:
  explicit FirstValueSax(json& out) : json_sax_dom_parser(out, false) {}

  bool parse_error(std::size_t position, const std::string& lastToken, const nlohmann::detail::exception& ex) {
    failed = true;
    this->position = position;
    token = lastToken;
    message = ex.what();
    return false;
  }

  bool failed = false;
  std::size_t position = 0;
  std::string token;
  std::string message;
};

std::string quoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c < 0x20 || c >= 0x7f) return base::Sprintf("'\\x%02x'", static_cast<unsigned>(c));
  return std::string("'") + static_cast<char>(c) + "'";
}

// Go's scanner names the state it was in; the parser's message says what it
// expected instead, which maps onto those states.
std::string syntaxContext(const std::string& msg, const std::string& token) {
  if (msg.find("invalid string") != std::string::npos) return "in string literal";
  if (msg.find("invalid number") != std::string::npos) return "in numeric literal";
  if (msg.find("invalid literal") != std::string::npos) {
    // The parser's token text may start before the literal ("[tru]"): find
    // the literal whose matched part ends right before the bad character.
    static const std::string_view kLiterals[] = {"true", "false", "null"};
    for (size_t start = token.size() >= 2 ? token.size() - 2 + 1 : 0; start-- > 0;) {
      for (std::string_view lit : kLiterals) {
        size_t matched = token.size() - 1 - start;
        if (matched == 0 || matched >= lit.size()) continue;
        if (std::string_view(token).substr(start, matched) == lit.substr(0, matched)) {
          return "in literal " + std::string(lit) + " (expecting " +
                 quoteChar(static_cast<unsigned char>(lit[matched])) + ")";
        }
      }
    }
  }
  size_t exp = msg.find("expected ");
  std::string expected = exp == std::string::npos ? "" : msg.substr(exp);
  if (expected.find("':'") != std::string::npos) return "after object key";
  if (expected.find("'}'") != std::string::npos) return "after object key:value pair";
  if (expected.find("']'") != std::string::npos) return "after array element";
  if (expected.find("string literal") != std::string::npos) return "looking for beginning of object key string";
  return "looking for beginning of value";
}

// Where the JSON value that starts at i ends; text holds a valid value
// there (the parser said so), so only its outline is followed.
size_t valueEnd(std::string_view text, size_t i) {
  auto stringEnd = [&](size_t at) {  // at: the opening quote
    for (size_t k = at + 1; k < text.size(); ++k) {
      if (text[k] == '\\') {
        ++k;
      } else if (text[k] == '"') {
        return k + 1;
      }
    }
    return text.size();
  };
  const char c = text[i];
  if (c == '"') return stringEnd(i);
  if (c == '{' || c == '[') {
    int depth = 0;
    for (size_t k = i; k < text.size(); ++k) {
      const char ch = text[k];
      if (ch == '"') {
        k = stringEnd(k) - 1;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return k + 1;
      }
    }
    return text.size();
  }
  for (std::string_view lit : {"true", "false", "null"}) {
    if (text.substr(i, lit.size()) == lit) return i + lit.size();
  }
  size_t k = i;
  while (k < text.size() && std::string_view("0123456789+-.eE").find(text[k]) != std::string_view::npos) ++k;
  return k;
}

}  // namespace

base::Result<json> parseValue(std::string_view body, size_t limit) {
  const bool tooLarge = body.size() > limit;
  std::string_view prefix = tooLarge ? body.substr(0, limit) : body;
  size_t start = prefix.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) {
    if (tooLarge) return httpserver::ErrBodyTooLarge;
    return base::Error::New("EOF");
  }
  json out;
  FirstValueSax sax(out);
  try {
    json::sax_parse(prefix.begin(), prefix.end(), &sax, nlohmann::detail::input_format_t::json, false);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
  if (!sax.failed) {
    // A body is one request: anything but white space after the value is
    // refused, never read as a second request or silently dropped.
    size_t next = prefix.find_first_not_of(" \t\r\n", valueEnd(prefix, start));
    if (next != std::string_view::npos) {
      return base::Error::New("invalid character " + quoteChar(static_cast<unsigned char>(prefix[next])) +
                              " after top-level value");
    }
    return out;
  }
  // The parser reports the end of the input as the last token; anything
  // else is a bad character at the position before the parser stopped.
  // A token cut off by the end of the input counts as the end too; past
  // the limit, whatever stopped the parser at the cut is the limit.
  if (tooLarge && sax.position >= prefix.size()) return httpserver::ErrBodyTooLarge;
  bool atEnd = sax.message.find("unexpected end of input") != std::string::npos || sax.position > prefix.size();
  if (atEnd) {
    if (tooLarge) return httpserver::ErrBodyTooLarge;
    return base::Error::New("unexpected EOF");
  }
  size_t idx = sax.position == 0 ? 0 : std::min(sax.position, prefix.size()) - 1;
  unsigned char bad =
      sax.token.empty() ? static_cast<unsigned char>(prefix[idx]) : static_cast<unsigned char>(sax.token.back());
  if (sax.message.find("invalid string") != std::string::npos &&
      sax.message.find("control character") != std::string::npos) {
    return base::Error::New("invalid character " + quoteChar(bad) + " in string literal");
  }
  if (sax.message.find("number overflow") != std::string::npos) {
    return base::Error::New("json: cannot unmarshal number " + sax.token + " into Go value of type float64");
  }
  return base::Error::New("invalid character " + quoteChar(bad) + " " + syntaxContext(sax.message, sax.token));
}

}  // namespace api
