/*
 * Builds an event's JSON text around separately encoded parts, so type comes before data, and
 * reuses text the producer already encoded.
 */
#include "events/event.h"

#include "base/json_text.h"

namespace events {

namespace {

std::string compact(const nlohmann::ordered_json& value) {
  std::string out;
  // Replacing invalid UTF-8 keeps dump from throwing over a bad byte inside a string.
  base::AppendHTMLSafeJSON(out, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  return out;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Event& e) {
  j = nlohmann::ordered_json::object();
  j["type"] = e.type;
  if (!e.data.is_null()) j["data"] = e.data;
}

std::string Text(const std::string& type, const nlohmann::ordered_json& data) {
  std::string text = "{\"type\":";
  text += compact(nlohmann::ordered_json(type));
  if (!data.is_null()) {
    text += ",\"data\":";
    text += compact(data);
  }
  text += "}";
  return text;
}

std::string Text(const Event& e) { return e.text ? *e.text : Text(e.type, e.data); }

}  // namespace events
