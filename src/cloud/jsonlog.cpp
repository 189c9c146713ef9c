#include "cloud/jsonlog.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/format.h"

namespace cloud {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one value at s[i]: bare up to the next blank, or a Go-quoted text
// (the logger quotes with base::Quote). False when it is malformed.
bool readValue(std::string_view s, size_t& i, std::string& out) {
  out.clear();
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"') {
      char c = s[i++];
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i >= s.size()) return false;
      char e = s[i++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case 'x': {
          if (i + 2 > s.size()) return false;
          int hi = hexValue(s[i]), lo = hexValue(s[i + 1]);
          if (hi < 0 || lo < 0) return false;
          out += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        case 'u':
        case 'U': {
          size_t n = e == 'u' ? 4 : 8;
          if (i + n > s.size()) return false;
          char32_t r = 0;
          for (size_t k = 0; k < n; ++k) {
            int v = hexValue(s[i + k]);
            if (v < 0) return false;
            r = r * 16 + static_cast<char32_t>(v);
          }
          base::AppendRune(out, r);
          i += n;
          break;
        }
        default:
          return false;
      }
    }
    if (i >= s.size()) return false;
    ++i;  // closing quote
    return true;
  }
  size_t end = s.find(' ', i);
  if (end == std::string_view::npos) end = s.size();
  out = std::string(s.substr(i, end - i));
  i = end;
  return true;
}

}  // namespace

std::string RecordToJSON(std::string_view record) {
  if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  size_t i = 0;
  bool ok = true;
  while (i < record.size()) {
    size_t eq = record.find('=', i);
    std::string key;
    if (record[i] == '"') {
      if (!readValue(record, i, key) || i >= record.size() || record[i] != '=') {
        ok = false;
        break;
      }
    } else {
      if (eq == std::string_view::npos) {
        ok = false;
        break;
      }
      key = std::string(record.substr(i, eq - i));
      i = eq;
    }
    ++i;  // '='
    std::string value;
    if (!readValue(record, i, value)) {
      ok = false;
      break;
    }
    j[key] = value;
    if (i < record.size() && record[i] == ' ') ++i;
  }
  if (!ok || !j.contains("level") || !j.contains("msg")) {
    j = nlohmann::ordered_json::object();
    j["level"] = "INFO";
    j["msg"] = std::string(record);
  }
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

base::LoggerPtr NewJSONLogger(base::Level min, base::Logger::Sink sink) {
  return std::make_shared<base::Logger>(min,
                                        [sink = std::move(sink)](std::string_view line) { sink(RecordToJSON(line)); });
}

base::LoggerPtr NewJSONLogger(base::Level min) {
  return NewJSONLogger(min, [](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

}  // namespace cloud
