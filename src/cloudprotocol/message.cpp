#include <climits>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"
#include "cloudprotocol/protocol.h"

namespace cloudprotocol {

namespace {

using json = nlohmann::json;

void appendQuoted(std::string& out, std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD rather than failing the whole message.
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

void appendKey(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  out.push_back('"');
  out += key;
  out += "\":";
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A scanner over text that is already known to be valid JSON: it only finds
// where values begin and end.
struct Scanner {
  std::string_view t;
  size_t i = 0;

  void ws() {
    while (i < t.size() && isSpace(t[i])) ++i;
  }
  void skipString() {
    ++i;  // opening quote
    while (i < t.size() && t[i] != '"') i += t[i] == '\\' ? 2 : 1;
    ++i;  // closing quote
  }
  void skipValue() {
    char c = t[i];
    if (c == '"') {
      skipString();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      while (i < t.size()) {
        char d = t[i];
        if (d == '"') {
          skipString();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++i;
            return;
          }
        }
        ++i;
      }
    } else {
      while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
    }
  }
};

enum class Field { kNone, kType, kID, kMethod, kPath, kHeaders, kBody, kStatus, kEvent, kError };

constexpr std::pair<std::string_view, Field> kFields[] = {
    {"type", Field::kType},     {"id", Field::kID},           {"method", Field::kMethod},
    {"path", Field::kPath},     {"headers", Field::kHeaders}, {"body", Field::kBody},
    {"status", Field::kStatus}, {"event", Field::kEvent},     {"error", Field::kError},
};

Field fieldOf(std::string_view key) {
  for (const auto& [name, f] : kFields) {
    if (key == name) return f;
  }
  for (const auto& [name, f] : kFields) {
    if (base::EqualFoldASCII(key, name)) return f;
  }
  return Field::kNone;
}

std::string_view kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Error wrongKind(const json& v, std::string_view key, std::string_view want) {
  return base::Error::New(base::Sprintf("relay message: %s value for %q, want %s", kindName(v), key, want));
}

base::Error readString(const json& v, std::string_view key, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return wrongKind(v, key, "string");
  out = v.get<std::string>();
  return {};
}

base::Error readHeaders(const json& v, Headers& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrongKind(v, "headers", "object");
  Headers h;
  for (const auto& [name, values] : v.items()) {
    auto& list = h[name];
    if (values.is_null()) continue;
    if (!values.is_array()) return wrongKind(values, "headers", "list of strings");
    for (const auto& e : values) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get<std::string>());
      } else {
        return wrongKind(e, "headers", "string");
      }
    }
  }
  out = std::move(h);
  return {};
}

base::Error readStatus(const json& v, int& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT_MAX)) return base::Error::New("relay message: status out of range");
    out = static_cast<int>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (i < INT_MIN || i > INT_MAX) return base::Error::New("relay message: status out of range");
    out = static_cast<int>(i);
    return {};
  }
  return wrongKind(v, "status", "integer");
}

}  // namespace

base::Result<std::string> Encode(const Message& m) {
  if (!m.event.empty() && !json::accept(m.event.begin(), m.event.end())) {
    return base::Error::New("relay message: event is not valid JSON");
  }
  std::string out;
  out.reserve(64 + m.path.size() + m.body.size() * 4 / 3 + m.event.size() + m.error.size());
  out.push_back('{');
  bool first = true;
  appendKey(out, first, "type");
  appendQuoted(out, m.type);
  auto text = [&](std::string_view key, const std::string& v) {
    if (v.empty()) return;
    appendKey(out, first, key);
    appendQuoted(out, v);
  };
  text("id", m.id);
  text("method", m.method);
  text("path", m.path);
  if (!m.headers.empty()) {
    appendKey(out, first, "headers");
    out.push_back('{');
    bool firstHeader = true;
    for (const auto& [name, values] : m.headers) {
      if (!firstHeader) out.push_back(',');
      firstHeader = false;
      appendQuoted(out, name);
      out.push_back(':');
      if (values.empty()) {
        out += "null";
        continue;
      }
      out.push_back('[');
      for (size_t i = 0; i < values.size(); ++i) {
        if (i) out.push_back(',');
        appendQuoted(out, values[i]);
      }
      out.push_back(']');
    }
    out.push_back('}');
  }
  if (!m.body.empty()) {
    appendKey(out, first, "body");
    out.push_back('"');
    out += base::Base64Encode(m.body);
    out.push_back('"');
  }
  if (m.status != 0) {
    appendKey(out, first, "status");
    out += std::to_string(m.status);
  }
  if (!m.event.empty()) {
    appendKey(out, first, "event");
    out += m.event;
  }
  text("error", m.error);
  out.push_back('}');
  return out;
}

base::Result<Message> Decode(std::string_view text) {
  if (!json::accept(text.begin(), text.end())) return base::Error::New("relay message: invalid JSON");
  Scanner s{text};
  s.ws();
  Message m;
  if (text.substr(s.i, 4) == "null") return m;
  if (text[s.i] != '{') return base::Error::New("relay message: not a JSON object");
  ++s.i;
  s.ws();
  if (text[s.i] == '}') return m;
  for (;;) {
    s.ws();
    size_t keyStart = s.i;
    s.skipString();
    std::string_view rawKey = text.substr(keyStart, s.i - keyStart);
    std::string key;
    if (rawKey.find('\\') == std::string_view::npos) {
      key = std::string(rawKey.substr(1, rawKey.size() - 2));
    } else {
      key = json::parse(rawKey).get<std::string>();
    }
    s.ws();
    ++s.i;  // ':'
    s.ws();
    size_t valueStart = s.i;
    s.skipValue();
    std::string_view raw = text.substr(valueStart, s.i - valueStart);
    Field f = fieldOf(key);
    if (f == Field::kEvent) {
      m.event = std::string(raw);
    } else if (f != Field::kNone) {
      json v = json::parse(raw);
      base::Error err;
      switch (f) {
        case Field::kType:
          err = readString(v, "type", m.type);
          break;
        case Field::kID:
          err = readString(v, "id", m.id);
          break;
        case Field::kMethod:
          err = readString(v, "method", m.method);
          break;
        case Field::kPath:
          err = readString(v, "path", m.path);
          break;
        case Field::kError:
          err = readString(v, "error", m.error);
          break;
        case Field::kHeaders:
          err = readHeaders(v, m.headers);
          break;
        case Field::kStatus:
          err = readStatus(v, m.status);
          break;
        case Field::kBody: {
          std::string b64;
          err = readString(v, "body", b64);
          if (err.ok()) {
            auto decoded = base::Base64Decode(b64);
            if (!decoded.ok()) {
              err = base::Wrap("relay message: body", decoded.error());
            } else {
              m.body = std::move(decoded).value();
            }
          }
          break;
        }
        default:
          break;
      }
      if (!err.ok()) return err;
    }
    s.ws();
    if (text[s.i] == ',') {
      ++s.i;
      continue;
    }
    break;  // '}'
  }
  return m;
}

}  // namespace cloudprotocol
