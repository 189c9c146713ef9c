// Responses and request bodies shared by every API handler: the envelope
// {"code":0|1,"message":...,"data":...}, the error-to-status mapping and the
// JSON body decoder.
//
// Request records declare their JSON fields once, next to the record:
//
//   struct speedRequest {
//     std::vector<double> values;
//     std::optional<std::string> mode;
//     static const api::Fields<speedRequest>& JSONFields() {
//       static const api::Fields<speedRequest> f("speedRequest",
//           {api::Field("values", &speedRequest::values), api::Field("mode", &speedRequest::mode)});
//       return f;
//     }
//   };
//
//   speedRequest req;
//   if (!api::decode(w, r, req)) return;  // 400 already written
//
// Decoding follows Go's encoding/json with unknown fields disallowed: keys
// match the declared names exactly or else ignoring letter case; an
// undeclared key, a value of the wrong kind, or a second copy of an integer
// that does not fit fails; null leaves a member unchanged (an optional one
// empty). Members may be bool, integers, floating point, std::string,
// std::vector, std::map<std::string, T>, std::optional, nlohmann::json (any
// value, kept as is) and nested records with their own JSONFields().
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/strings.h"
#include "httpserver/server.h"

namespace api {

using json = nlohmann::ordered_json;

// The body limit of decode: 1 MiB.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// Content-Type "application/json; charset=utf-8", the status, then value as
// compact JSON and a line feed.
void writeJSON(httpserver::ResponseWriter& w, int status, const json& value);
// Same, with an already serialized JSON text (cached documents).
void writeJSONText(httpserver::ResponseWriter& w, int status, std::string_view text);
// 200 {"code":0}
void writeOK(httpserver::ResponseWriter& w);
// 200 {"code":0,"data":...}
void writeData(httpserver::ResponseWriter& w, const json& data);
// {"code":1,"message":...}
void writeErr(httpserver::ResponseWriter& w, int status, std::string_view message);
// 501 for the driver's unsupported error, 400 for invalid-argument and
// not-enabled, else 500; the message is the error's full text.
void writeDriverErr(httpserver::ResponseWriter& w, const base::Error& err);
// Success: writeOK; the latched stop: 409; device not found: 404; a hand
// held by another operation past the wait limit: 503; else writeDriverErr.
void writeMotionResult(httpserver::ResponseWriter& w, const base::Error& err);
// 503 when err says a device stayed busy past a bounded wait (the
// arbitration's or the device manager's), else 0.
int waitStatus(const base::Error& err);

// value as compact JSON the way every response writes it.
std::string jsonText(const json& value);

// The envelope's JSON text (without the line feed) around a serialized data
// value; data may be empty (no "data" key).
std::string envelopeText(std::string_view dataJSON);

namespace bind {

// Fails with Go's text for a value of the wrong kind.
base::Error typeError(const json& v, std::string_view goType, std::string_view where);
std::string_view kindName(const json& v);  // "string", "number 1.5", "array", ...

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(T::JSONFields())>> : std::true_type {};

template <class T>
base::Error Value(const json& v, T& out, std::string_view where);

}  // namespace bind

// The declared JSON members of a record type T.
template <class T>
class Fields {
 public:
  struct Member {
    std::string name;
    std::function<base::Error(const json&, T&, std::string_view where)> set;
  };

  Fields(std::string recordName, std::vector<Member> members)
      : recordName_(std::move(recordName)), members_(std::move(members)) {}

  const std::string& recordName() const { return recordName_; }

  // Reads a JSON object into out (null leaves out unchanged).
  base::Error Read(const json& v, T& out) const {
    if (v.is_null()) return {};
    if (!v.is_object()) return bind::typeError(v, "", recordName_);
    for (const auto& [key, val] : v.items()) {
      const Member* m = find(key);
      if (m == nullptr) return base::Error::New("json: unknown field \"" + key + "\"");
      RETURN_IF_ERROR(m->set(val, out, recordName_ + "." + m->name));
    }
    return {};
  }

 private:
  const Member* find(std::string_view key) const {
    for (const auto& m : members_) {
      if (m.name == key) return &m;
    }
    for (const auto& m : members_) {
      if (base::EqualFoldASCII(m.name, key)) return &m;
    }
    return nullptr;
  }

  std::string recordName_;
  std::vector<Member> members_;
};

// One declared member: its JSON key and the C++ member it fills.
template <class T, class M>
typename Fields<T>::Member Field(std::string name, M T::*member) {
  return {std::move(name), [member](const json& v, T& out, std::string_view where) {
            return bind::Value(v, out.*member, where);
          }};
}

namespace bind {

template <class T>
base::Error Value(const json& v, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, json> || std::is_same_v<T, nlohmann::json>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    RETURN_IF_ERROR(Value(v, inner, where));
    out = std::move(inner);
    return {};
  } else {
    if (v.is_null()) return {};  // like Go: null leaves the member as it is
    if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return typeError(v, "bool", where);
      out = v.get<bool>();
      return {};
    } else if constexpr (std::is_integral_v<T>) {
      constexpr std::string_view goType = std::is_signed_v<T> ? "int" : "uint";
      if (v.is_number_unsigned()) {
        uint64_t u = v.get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(v, goType, where);
        out = static_cast<T>(u);
        return {};
      }
      if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
          return typeError(v, goType, where);
        } else {
          if (i < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
              i > static_cast<int64_t>(std::numeric_limits<T>::max())) {
            return typeError(v, goType, where);
          }
          out = static_cast<T>(i);
          return {};
        }
      }
      return typeError(v, goType, where);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.is_number()) return typeError(v, "float64", where);
      out = v.get<T>();
      return {};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return typeError(v, "string", where);
      out = v.get<std::string>();
      return {};
    } else if constexpr (IsVector<T>::value) {
      if (!v.is_array()) return typeError(v, "array", where);
      T items;
      items.reserve(v.size());
      for (const auto& e : v) {
        typename T::value_type item{};
        RETURN_IF_ERROR(Value(e, item, where));
        items.push_back(std::move(item));
      }
      out = std::move(items);
      return {};
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.is_object()) return typeError(v, "map", where);
      for (const auto& [k, e] : v.items()) {
        typename T::mapped_type item{};
        RETURN_IF_ERROR(Value(e, item, where));
        out[k] = std::move(item);
      }
      return {};
    } else if constexpr (HasFields<T>::value) {
      return T::JSONFields().Read(v, out);
    } else {
      static_assert(sizeof(T) == 0, "api::bind: unsupported member type");
    }
  }
}

}  // namespace bind

// Reads body, one JSON value with nothing but white space around it (at
// most limit bytes of it are looked at), into a JSON document. The error
// text imitates Go's decoder: "EOF" for an empty body, "unexpected EOF" for
// a cut-off value, "http: request body too large" when the value runs past
// the limit, "invalid character ..." for bad syntax, and "invalid character
// 'x' after top-level value" when more follows the value: a body is one
// request, never a request and something else.
base::Result<json> parseValue(std::string_view body, size_t limit = kMaxBodyBytes);

// Decodes r's body into target; on failure writes "请求体无效: " + the
// decoder's text and returns false: 413 for a body over the limit (whether
// the HTTP server refused to read it or it arrived whole), 400 otherwise.
template <class T>
bool decode(httpserver::ResponseWriter& w, httpserver::Request& r, T& target) {
  base::Error err = r.bodyErr;
  if (!err) {
    auto doc = parseValue(r.body);
    err = doc.ok() ? bind::Value(*doc, target, "") : doc.error();
  }
  if (err) {
    writeErr(w, base::Is(err, httpserver::ErrBodyTooLarge) ? 413 : 400, "请求体无效: " + err.Text());
    return false;
  }
  return true;
}

}  // namespace api
