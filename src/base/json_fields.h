// Declared JSON fields of a record and the decoder that reads a JSON
// document into it, shared by every layer that reads JSON records.
//
// Records declare their JSON fields once, next to the record:
//
//   struct speedRequest {
//     std::vector<double> values;
//     std::optional<std::string> mode;
//     static const base::Fields<speedRequest>& JSONFields() {
//       static const base::Fields<speedRequest> f("speedRequest",
//           {base::Field("values", &speedRequest::values), base::Field("mode", &speedRequest::mode)});
//       return f;
//     }
//   };
//
//   speedRequest req;
//   RETURN_IF_ERROR(base::jsonbind::Value(doc, req, ""));
//
// Decoding follows Go's encoding/json with unknown fields disallowed: keys
// match the declared names exactly or else ignoring letter case; an
// undeclared key, a value of the wrong kind, or a second copy of an integer
// that does not fit fails; null leaves a member unchanged (an optional one
// empty). Members may be bool, integers, floating point, std::string,
// std::vector, std::map<std::string, T>, std::optional, nlohmann::json (any
// value, kept as is) and nested records with their own JSONFields(). The
// error texts are Go's, as clients of the HTTP API have always seen them.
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

namespace base {

namespace jsonbind {

// Fails with Go's text for a value of the wrong kind.
base::Error typeError(const nlohmann::ordered_json& v, std::string_view goType, std::string_view where);
// "null", "bool", "number", "string", "array" or "object".
std::string_view kindName(const nlohmann::ordered_json& v);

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
base::Error Value(const nlohmann::ordered_json& v, T& out, std::string_view where);

}  // namespace jsonbind

// The declared JSON members of a record type T.
template <class T>
class Fields {
 public:
  struct Member {
    std::string name;
    std::function<base::Error(const nlohmann::ordered_json&, T&, std::string_view where)> set;
  };

  Fields(std::string recordName, std::vector<Member> members)
      : recordName_(std::move(recordName)), members_(std::move(members)) {}

  const std::string& recordName() const { return recordName_; }

  // Reads a JSON object into out (null leaves out unchanged).
  base::Error Read(const nlohmann::ordered_json& v, T& out) const {
    if (v.is_null()) return {};
    if (!v.is_object()) return jsonbind::typeError(v, "", recordName_);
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
  return {std::move(name), [member](const nlohmann::ordered_json& v, T& out, std::string_view where) {
            return jsonbind::Value(v, out.*member, where);
          }};
}

namespace jsonbind {

template <class T>
base::Error Value(const nlohmann::ordered_json& v, T& out, std::string_view where) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json> || std::is_same_v<T, nlohmann::json>) {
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
      static_assert(sizeof(T) == 0, "base::jsonbind: unsupported member type");
    }
  }
}

}  // namespace jsonbind

}  // namespace base
