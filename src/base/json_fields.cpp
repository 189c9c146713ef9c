#include "base/json_fields.h"

namespace base {

namespace jsonbind {

std::string_view kindName(const nlohmann::ordered_json& v) {
  switch (v.type()) {
    case nlohmann::ordered_json::value_t::null:
      return "null";
    case nlohmann::ordered_json::value_t::boolean:
      return "bool";
    case nlohmann::ordered_json::value_t::string:
      return "string";
    case nlohmann::ordered_json::value_t::array:
      return "array";
    case nlohmann::ordered_json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

base::Error typeError(const nlohmann::ordered_json& v, std::string_view goType, std::string_view where) {
  std::string what(kindName(v));
  if (v.is_number()) what += " " + v.dump();
  size_t dot = where.find('.');
  if (dot == std::string_view::npos) {
    return base::Error::New("json: cannot unmarshal " + what + " into Go value of type " +
                            std::string(goType.empty() ? where : goType));
  }
  return base::Error::New("json: cannot unmarshal " + what + " into Go struct field " + std::string(where) +
                          " of type " + std::string(goType.empty() ? "struct" : goType));
}

}  // namespace jsonbind

}  // namespace base
