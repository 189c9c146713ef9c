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
// The decoding rules are base::Fields<T>'s (base/json_fields.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fields.h"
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

// The decoder of request records lives in base (lower layers read their
// stored records with it); handlers name it through api.
using base::Field;
using base::Fields;
namespace bind = base::jsonbind;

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
  if (err.ok()) {
    auto doc = parseValue(r.body);
    err = doc.ok() ? bind::Value(*doc, target, "") : doc.error();
  }
  if (!err.ok()) {
    writeErr(w, base::Is(err, httpserver::ErrBodyTooLarge) ? 413 : 400, "请求体无效: " + err.Text());
    return false;
  }
  return true;
}

}  // namespace api
