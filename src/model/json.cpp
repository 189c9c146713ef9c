// Reading and writing descriptor documents.
//
// Reading goes through a small document tree of our own, built from the JSON
// parser's event interface, because the usual DOM types collapse repeated
// members: a document may spell one member twice in different letter case,
// and then the member written last must win, which needs the members in
// document order.

#include <cmath>
#include <functional>
#include <limits>

#include "base/base64.h"
#include "base/format.h"
#include "model/descriptor.h"

namespace model {

namespace {

using OJson = nlohmann::ordered_json;

// Deeper documents are refused instead of risking the stack.
constexpr size_t kMaxDepth = 10000;

struct Node {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;                  // a string's value, or a float's literal text
  std::vector<std::string> keys;  // objects: member names, parallel to items
  std::vector<Node> items;        // array elements or member values

  Node() = default;
  explicit Node(Kind k) : kind(k) {}
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Tears deep trees down iteratively so that nesting costs no stack.
  ~Node() {
    if (items.empty()) return;
    std::vector<Node> work = std::move(items);
    while (!work.empty()) {
      Node n = std::move(work.back());
      work.pop_back();
      for (auto& c : n.items) work.push_back(std::move(c));
      n.items.clear();
    }
  }
};

// Builds a Node tree from the parser's events.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Node(Node::Kind::kNull)); }
  bool boolean(bool v) override {
    Node n(Node::Kind::kBool);
    n.b = v;
    return add(std::move(n));
  }
  bool number_integer(number_integer_t v) override {
    Node n(Node::Kind::kInt);
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n(Node::Kind::kUint);
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(number_float_t v, const string_t& text) override {
    Node n(Node::Kind::kFloat);
    n.f = v;
    n.s = text;
    return add(std::move(n));
  }
  bool string(string_t& v) override {
    Node n(Node::Kind::kString);
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(binary_t&) override { return fail("json: unexpected binary value"); }
  bool start_object(std::size_t) override { return open(Node::Kind::kObject); }
  bool key(string_t& k) override {
    stack_.back()->keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Node::Kind::kArray); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto pos = what.find("] "); what.rfind("[json.exception.", 0) == 0 && pos != std::string::npos) {
      what.erase(0, pos + 2);
    }
    return fail("json: " + what);
  }

  Node& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string msg) {
    if (error_.empty()) error_ = std::move(msg);
    return false;
  }

  // Places a value into the innermost open container, or as the root. Only
  // the innermost container grows while it is open, so the pointers to its
  // ancestors on the stack stay valid.
  Node* place(Node n) {
    if (stack_.empty()) {
      root_ = std::move(n);
      return &root_;
    }
    Node* parent = stack_.back();
    parent->items.push_back(std::move(n));
    return &parent->items.back();
  }
  bool add(Node n) {
    place(std::move(n));
    return true;
  }
  bool open(Node::Kind k) {
    if (stack_.size() >= kMaxDepth) return fail("json: exceeded max depth");
    stack_.push_back(place(Node(k)));
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};

// --- decoding --------------------------------------------------------------

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kNull:
      return "null";
    case Node::Kind::kBool:
      return "bool";
    case Node::Kind::kInt:
    case Node::Kind::kUint:
    case Node::Kind::kFloat:
      return "number";
    case Node::Kind::kString:
      return "string";
    case Node::Kind::kArray:
      return "array";
    case Node::Kind::kObject:
      return "object";
  }
  return "value";
}

std::string numberText(const Node& n) {
  switch (n.kind) {
    case Node::Kind::kInt:
      return std::to_string(n.i);
    case Node::Kind::kUint:
      return std::to_string(n.u);
    default:
      return n.s;
  }
}

std::string where(const std::string& path) { return path.empty() ? "descriptor" : path; }

base::Error typeError(const Node& n, const std::string& path, std::string_view type) {
  return base::Error::New("json: cannot unmarshal " + describe(n) + " into " + where(path) + " of type " +
                          std::string(type));
}

base::Error rangeError(const Node& n, const std::string& path, std::string_view type) {
  return base::Error::New("json: cannot unmarshal number " + numberText(n) + " into " + where(path) + " of type " +
                          std::string(type));
}

std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

// Member names match field keys without regard to letter case. Besides the
// ASCII letters, the Kelvin sign folds to "k" and the long s to "s".
bool keyMatches(std::string_view name, std::string_view key) {
  size_t i = 0;
  for (char want : key) {
    if (i >= name.size()) return false;
    char lw = (want >= 'A' && want <= 'Z') ? static_cast<char>(want - 'A' + 'a') : want;
    auto [r, n] = base::DecodeRune(name, i);
    i += n;
    char32_t lr = (r >= 'A' && r <= 'Z') ? r - 'A' + 'a' : r;
    if (r == 0x212A) lr = 'k';
    if (r == 0x017F) lr = 's';
    if (lr != static_cast<char32_t>(static_cast<unsigned char>(lw))) return false;
  }
  return i == name.size();
}

using FieldDecoder = std::function<base::Error(const Node&, const std::string&)>;

struct Field {
  std::string_view key;
  FieldDecoder decode;
};

// Decodes the members of an object in document order; unknown members are
// ignored, a null leaves the target as it is.
base::Error decodeObject(const Node& n, const std::string& path, std::string_view type,
                         std::initializer_list<Field> fields) {
  if (n.kind == Node::Kind::kNull) return {};
  if (n.kind != Node::Kind::kObject) return typeError(n, path, type);
  for (size_t m = 0; m < n.keys.size(); ++m) {
    for (const Field& f : fields) {
      if (keyMatches(n.keys[m], f.key)) {
        RETURN_IF_ERROR(f.decode(n.items[m], member(path, f.key)));
        break;
      }
    }
  }
  return {};
}

FieldDecoder str(std::string& out) {
  return [&out](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) return {};
    if (n.kind != Node::Kind::kString) return typeError(n, path, "string");
    out = n.s;
    return {};
  };
}

FieldDecoder boolean(bool& out) {
  return [&out](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) return {};
    if (n.kind != Node::Kind::kBool) return typeError(n, path, "bool");
    out = n.b;
    return {};
  };
}

FieldDecoder float64(double& out) {
  return [&out](const Node& n, const std::string& path) -> base::Error {
    switch (n.kind) {
      case Node::Kind::kNull:
        return {};
      case Node::Kind::kInt:
        out = static_cast<double>(n.i);
        return {};
      case Node::Kind::kUint:
        out = static_cast<double>(n.u);
        return {};
      case Node::Kind::kFloat:
        out = n.f;
        return {};
      default:
        return typeError(n, path, "float64");
    }
  };
}

// Whole numbers only: "1.0" or "1e2" do not fill an integer field.
base::Error decodeInteger(const Node& n, const std::string& path, std::string_view type, int64_t lo, uint64_t hi,
                          int64_t& out) {
  switch (n.kind) {
    case Node::Kind::kInt:
      if (n.i < lo || (n.i >= 0 && static_cast<uint64_t>(n.i) > hi)) return rangeError(n, path, type);
      out = n.i;
      return {};
    case Node::Kind::kUint:
      if (n.u > hi) return rangeError(n, path, type);
      out = static_cast<int64_t>(n.u);
      return {};
    case Node::Kind::kFloat:
      return rangeError(n, path, type);
    default:
      return typeError(n, path, type);
  }
}

FieldDecoder int64(int64_t& out) {
  return [&out](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) return {};
    return decodeInteger(n, path, "int", std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), out);
  };
}

base::Error decodeByte(const Node& n, const std::string& path, uint8_t& out) {
  int64_t v = out;
  RETURN_IF_ERROR(decodeInteger(n, path, "uint8", 0, 255, v));
  out = static_cast<uint8_t>(v);
  return {};
}

FieldDecoder uint8(uint8_t& out) {
  return [&out](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) return {};
    return decodeByte(n, path, out);
  };
}

FieldDecoder bytes(Bytes& out) {
  return [&out](const Node& n, const std::string& path) -> base::Error {
    switch (n.kind) {
      case Node::Kind::kNull:
        out.clear();
        return {};
      case Node::Kind::kString: {
        // Standard base64 with padding; line breaks are skipped.
        auto r = base::Base64Decode(n.s);
        if (!r.ok()) return r.error();
        out.assign(r->begin(), r->end());
        return {};
      }
      case Node::Kind::kArray: {
        Bytes v(n.items.size());
        for (size_t i = 0; i < n.items.size(); ++i) {
          RETURN_IF_ERROR(decodeByte(n.items[i], element(path, i), v[i]));
        }
        out = std::move(v);
        return {};
      }
      default:
        return typeError(n, path, "[]uint8");
    }
  };
}

template <class T>
using ElemDecoder = base::Error (*)(const Node&, const std::string&, T&);

template <class T, class Vec>
base::Error decodeArray(const Node& n, const std::string& path, std::string_view type, Vec& out, ElemDecoder<T> elem) {
  if (n.kind != Node::Kind::kArray) return typeError(n, path, type);
  Vec v;
  v.resize(n.items.size());
  for (size_t i = 0; i < n.items.size(); ++i) {
    RETURN_IF_ERROR(elem(n.items[i], element(path, i), v[i]));
  }
  out = std::move(v);
  return {};
}

// An omitted-when-empty list: null or absent both read as empty.
template <class T>
FieldDecoder vec(std::vector<T>& out, std::string_view type, ElemDecoder<T> elem) {
  return [&out, type, elem](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) {
      out.clear();
      return {};
    }
    return decodeArray<T>(n, path, type, out, elem);
  };
}

// A list that is served as null when absent: remember whether it was given.
template <class T>
FieldDecoder list(List<T>& out, std::string_view type, ElemDecoder<T> elem) {
  return [&out, type, elem](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) {
      out = List<T>();
      return {};
    }
    RETURN_IF_ERROR(decodeArray<T>(n, path, type, out, elem));
    out.SetPresent(true);
    return {};
  };
}

// An optional object: null removes it, otherwise members decode into it
// (into the existing one when the member is repeated).
template <class T>
FieldDecoder object(std::optional<T>& out, ElemDecoder<T> decode) {
  return [&out, decode](const Node& n, const std::string& path) -> base::Error {
    if (n.kind == Node::Kind::kNull) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return decode(n, path, *out);
  };
}

base::Error decodeString(const Node& n, const std::string& path, std::string& out) { return str(out)(n, path); }

base::Error decodeJoint(const Node& n, const std::string& path, Joint& j) {
  return decodeObject(n, path, "model.Joint",
                      {{"id", str(j.id)},
                       {"name", str(j.name)},
                       {"min", float64(j.min)},
                       {"max", float64(j.max)},
                       {"default", float64(j.default_)},
                       {"unit", str(j.unit)},
                       {"group", str(j.group)}});
}

base::Error decodeControlMode(const Node& n, const std::string& path, ControlMode& m) {
  return decodeObject(n, path, "model.ControlMode",
                      {{"id", str(m.id)},
                       {"name", str(m.name)},
                       {"jointRefs", list<std::string>(m.jointRefs, "[]string", decodeString)}});
}

base::Error decodeMapping(const Node& n, const std::string& path, Mapping& m) {
  return decodeObject(n, path, "model.Mapping", {{"joint", str(m.joint)}, {"byteIndex", int64(m.byteIndex)}});
}

base::Error decodeFrame(const Node& n, const std::string& path, FrameSpec& f) {
  return decodeObject(n, path, "model.FrameSpec",
                      {{"mode", str(f.mode)},
                       {"commandCode", uint8(f.commandCode)},
                       {"length", int64(f.length)},
                       {"mapping", list<Mapping>(f.mapping, "[]model.Mapping", decodeMapping)}});
}

base::Error decodeCANRead(const Node& n, const std::string& path, CANReadSpec& r) {
  return decodeObject(n, path, "model.CANReadSpec",
                      {{"kind", str(r.kind)},
                       {"len", int64(r.len)},
                       {"label", str(r.label)},
                       {"unit", str(r.unit)},
                       {"labels", vec<std::string>(r.labels, "[]string", decodeString)},
                       {"commands", list<std::string>(r.commands, "[]string", decodeString)}});
}

base::Error decodeCANTactile(const Node& n, const std::string& path, CANTactileSpec& t) {
  return decodeObject(n, path, "model.CANTactileSpec",
                      {{"rows", int64(t.rows)},
                       {"cols", int64(t.cols)},
                       {"indexMode", str(t.indexMode)},
                       {"commands", list<std::string>(t.commands, "[]string", decodeString)}});
}

base::Error decodeCommandRead(const Node& n, const std::string& path, CANCommandReadSpec& r) {
  return decodeObject(n, path, "model.CANCommandReadSpec", {{"payload", bytes(r.payload)}});
}

base::Error decodeCommandWrite(const Node& n, const std::string& path, CANCommandWriteSpec& w) {
  return decodeObject(n, path, "model.CANCommandWriteSpec",
                      {{"prefix", bytes(w.prefix)},
                       {"fields", vec<std::string>(w.fields, "[]string", decodeString)},
                       {"defaults", bytes(w.defaults)},
                       {"fixed", bytes(w.fixed)},
                       {"min", int64(w.min)},
                       {"max", int64(w.max)}});
}

base::Error decodeCommandResponse(const Node& n, const std::string& path, CANCommandResponseSpec& r) {
  return decodeObject(n, path, "model.CANCommandResponseSpec",
                      {{"mode", str(r.mode)},
                       {"format", str(r.format)},
                       {"match", str(r.match)},
                       {"length", int64(r.length)},
                       {"frameCount", int64(r.frameCount)},
                       {"timeoutMs", int64(r.timeoutMs)}});
}

base::Error decodeCommand(const Node& n, const std::string& path, CANCommandSpec& c) {
  return decodeObject(n, path, "model.CANCommandSpec",
                      {{"id", str(c.id)},
                       {"code", uint8(c.code)},
                       {"name", str(c.name)},
                       {"category", str(c.category)},
                       {"description", str(c.description)},
                       {"read", object<CANCommandReadSpec>(c.read, decodeCommandRead)},
                       {"write", object<CANCommandWriteSpec>(c.write, decodeCommandWrite)},
                       {"response", object<CANCommandResponseSpec>(c.response, decodeCommandResponse)},
                       {"dangerous", boolean(c.dangerous)}});
}

base::Error decodeCAN(const Node& n, const std::string& path, CANSpec& c) {
  return decodeObject(n, path, "model.CANSpec",
                      {{"idLeft", str(c.idLeft)},
                       {"idRight", str(c.idRight)},
                       {"interFrameDelayMs", int64(c.interFrameDelayMs)},
                       {"frames", list<FrameSpec>(c.frames, "[]model.FrameSpec", decodeFrame)},
                       {"reads", vec<CANReadSpec>(c.reads, "[]model.CANReadSpec", decodeCANRead)},
                       {"tactile", object<CANTactileSpec>(c.tactile, decodeCANTactile)},
                       {"commands", vec<CANCommandSpec>(c.commands, "[]model.CANCommandSpec", decodeCommand)}});
}

base::Error decodeFDFrame(const Node& n, const std::string& path, FDFrameSpec& f) {
  return decodeObject(n, path, "model.FDFrameSpec",
                      {{"extended", boolean(f.extended)}, {"brs", boolean(f.brs)}, {"padding", str(f.padding)}});
}

base::Error decodeReadSpec(const Node& n, const std::string& path, ReadSpec& r) {
  return decodeObject(n, path, "model.ReadSpec",
                      {{"kind", str(r.kind)},
                       {"len", int64(r.len)},
                       {"label", str(r.label)},
                       {"unit", str(r.unit)},
                       {"writable", boolean(r.writable)},
                       {"labels", vec<std::string>(r.labels, "[]string", decodeString)}});
}

base::Error decodeSensor(const Node& n, const std::string& path, TactileSensorSpec& s) {
  return decodeObject(n, path, "model.TactileSensorSpec",
                      {{"id", int64(s.id)},
                       {"name", str(s.name)},
                       {"rows", int64(s.rows)},
                       {"cols", int64(s.cols)},
                       {"unit", str(s.unit)}});
}

base::Error decodeTactile(const Node& n, const std::string& path, TactileSpec& t) {
  return decodeObject(n, path, "model.TactileSpec",
                      {{"fingers", int64(t.fingers)},
                       {"rows", int64(t.rows)},
                       {"cols", int64(t.cols)},
                       {"dynamic", boolean(t.dynamic)},
                       {"sensors", vec<TactileSensorSpec>(t.sensors, "[]model.TactileSensorSpec", decodeSensor)}});
}

base::Error decodeCANFD(const Node& n, const std::string& path, CANFDSpec& c) {
  return decodeObject(n, path, "model.CANFDSpec",
                      {{"adapter", str(c.adapter)},
                       {"protocol", str(c.protocol)},
                       {"frame", object<FDFrameSpec>(c.frame, decodeFDFrame)},
                       {"reads", vec<ReadSpec>(c.reads, "[]model.ReadSpec", decodeReadSpec)},
                       {"positionWritePolicy", str(c.positionWritePolicy)},
                       {"tactile", object<TactileSpec>(c.tactile, decodeTactile)}});
}

base::Error decodeDescriptor(const Node& n, const std::string& path, Descriptor& d) {
  return decodeObject(n, path, "model.Descriptor",
                      {{"model", str(d.model)},
                       {"family", str(d.family)},
                       {"displayName", str(d.displayName)},
                       {"color", str(d.color)},
                       {"openAt", str(d.openAt)},
                       {"capabilities", list<std::string>(d.capabilities, "[]string", decodeString)},
                       {"joints", list<Joint>(d.joints, "[]model.Joint", decodeJoint)},
                       {"controlModes", vec<ControlMode>(d.controlModes, "[]model.ControlMode", decodeControlMode)},
                       {"can", object<CANSpec>(d.can, decodeCAN)},
                       {"canfd", object<CANFDSpec>(d.canfd, decodeCANFD)}});
}

// --- encoding --------------------------------------------------------------

// Whole numbers are written without a fraction ("255", not "255.0"), the way
// the descriptor files and their readers spell them.
OJson number(double v) {
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < kLimit && !(v == 0 && std::signbit(v))) {
    return static_cast<int64_t>(v);
  }
  return v;
}

OJson byteArray(const Bytes& b) {
  OJson a = OJson::array();
  for (uint8_t x : b) a.push_back(x);
  return a;
}

template <class T, class F>
OJson array(const std::vector<T>& v, F&& each) {
  OJson a = OJson::array();
  for (const auto& x : v) a.push_back(each(x));
  return a;
}

template <class T, class F>
OJson nullableArray(const List<T>& v, F&& each) {
  if (v.IsNull()) return nullptr;
  return array(static_cast<const std::vector<T>&>(v), std::forward<F>(each));
}

const auto kSame = [](const std::string& s) { return OJson(s); };

OJson encodeJoint(const Joint& j) {
  OJson o = OJson::object();
  o["id"] = j.id;
  o["name"] = j.name;
  o["min"] = number(j.min);
  o["max"] = number(j.max);
  o["default"] = number(j.default_);
  if (!j.unit.empty()) o["unit"] = j.unit;
  if (!j.group.empty()) o["group"] = j.group;
  return o;
}

OJson encodeControlMode(const ControlMode& m) {
  OJson o = OJson::object();
  o["id"] = m.id;
  o["name"] = m.name;
  o["jointRefs"] = nullableArray(m.jointRefs, kSame);
  return o;
}

OJson encodeFrame(const FrameSpec& f) {
  OJson o = OJson::object();
  o["mode"] = f.mode;
  o["commandCode"] = f.commandCode;
  o["length"] = f.length;
  o["mapping"] = nullableArray(f.mapping, [](const Mapping& m) {
    OJson x = OJson::object();
    x["joint"] = m.joint;
    x["byteIndex"] = m.byteIndex;
    return x;
  });
  return o;
}

OJson encodeCANRead(const CANReadSpec& r) {
  OJson o = OJson::object();
  o["kind"] = r.kind;
  o["len"] = r.len;
  if (!r.label.empty()) o["label"] = r.label;
  if (!r.unit.empty()) o["unit"] = r.unit;
  if (!r.labels.empty()) o["labels"] = array(r.labels, kSame);
  o["commands"] = nullableArray(r.commands, kSame);
  return o;
}

OJson encodeCommand(const CANCommandSpec& c) {
  OJson o = OJson::object();
  o["id"] = c.id;
  o["code"] = c.code;
  o["name"] = c.name;
  o["category"] = c.category;
  if (!c.description.empty()) o["description"] = c.description;
  if (c.read) {
    OJson r = OJson::object();
    if (!c.read->payload.empty()) r["payload"] = byteArray(c.read->payload);
    o["read"] = std::move(r);
  }
  if (c.write) {
    const auto& w = *c.write;
    OJson x = OJson::object();
    if (!w.prefix.empty()) x["prefix"] = byteArray(w.prefix);
    if (!w.fields.empty()) x["fields"] = array(w.fields, kSame);
    if (!w.defaults.empty()) x["defaults"] = byteArray(w.defaults);
    if (!w.fixed.empty()) x["fixed"] = byteArray(w.fixed);
    if (w.min != 0) x["min"] = w.min;
    if (w.max != 0) x["max"] = w.max;
    o["write"] = std::move(x);
  }
  if (c.response) {
    const auto& r = *c.response;
    OJson x = OJson::object();
    x["mode"] = r.mode;
    if (!r.format.empty()) x["format"] = r.format;
    if (!r.match.empty()) x["match"] = r.match;
    if (r.length != 0) x["length"] = r.length;
    if (r.frameCount != 0) x["frameCount"] = r.frameCount;
    if (r.timeoutMs != 0) x["timeoutMs"] = r.timeoutMs;
    o["response"] = std::move(x);
  }
  if (c.dangerous) o["dangerous"] = true;
  return o;
}

OJson encodeCAN(const CANSpec& c) {
  OJson o = OJson::object();
  o["idLeft"] = c.idLeft;
  o["idRight"] = c.idRight;
  if (c.interFrameDelayMs != 0) o["interFrameDelayMs"] = c.interFrameDelayMs;
  o["frames"] = nullableArray(c.frames, encodeFrame);
  if (!c.reads.empty()) o["reads"] = array(c.reads, encodeCANRead);
  if (c.tactile) {
    OJson t = OJson::object();
    t["rows"] = c.tactile->rows;
    t["cols"] = c.tactile->cols;
    t["indexMode"] = c.tactile->indexMode;
    t["commands"] = nullableArray(c.tactile->commands, kSame);
    o["tactile"] = std::move(t);
  }
  if (!c.commands.empty()) o["commands"] = array(c.commands, encodeCommand);
  return o;
}

OJson encodeReadSpec(const ReadSpec& r) {
  OJson o = OJson::object();
  o["kind"] = r.kind;
  o["len"] = r.len;
  if (!r.label.empty()) o["label"] = r.label;
  if (!r.unit.empty()) o["unit"] = r.unit;
  if (r.writable) o["writable"] = true;
  if (!r.labels.empty()) o["labels"] = array(r.labels, kSame);
  return o;
}

OJson encodeTactile(const TactileSpec& t) {
  OJson o = OJson::object();
  if (t.fingers != 0) o["fingers"] = t.fingers;
  if (t.rows != 0) o["rows"] = t.rows;
  if (t.cols != 0) o["cols"] = t.cols;
  if (t.dynamic) o["dynamic"] = true;
  if (!t.sensors.empty()) {
    o["sensors"] = array(t.sensors, [](const TactileSensorSpec& s) {
      OJson x = OJson::object();
      x["id"] = s.id;
      if (!s.name.empty()) x["name"] = s.name;
      if (s.rows != 0) x["rows"] = s.rows;
      if (s.cols != 0) x["cols"] = s.cols;
      if (!s.unit.empty()) x["unit"] = s.unit;
      return x;
    });
  }
  return o;
}

OJson encodeCANFD(const CANFDSpec& c) {
  OJson o = OJson::object();
  o["adapter"] = c.adapter;
  if (!c.protocol.empty()) o["protocol"] = c.protocol;
  if (c.frame) {
    OJson f = OJson::object();
    f["extended"] = c.frame->extended;
    f["brs"] = c.frame->brs;
    if (!c.frame->padding.empty()) f["padding"] = c.frame->padding;
    o["frame"] = std::move(f);
  }
  if (!c.reads.empty()) o["reads"] = array(c.reads, encodeReadSpec);
  if (!c.positionWritePolicy.empty()) o["positionWritePolicy"] = c.positionWritePolicy;
  if (c.tactile) o["tactile"] = encodeTactile(*c.tactile);
  return o;
}

}  // namespace

base::Result<Descriptor> DecodeDescriptor(std::string_view json) {
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json.begin(), json.end(), &builder);
  } catch (const std::exception& e) {
    return base::Error::New(std::string("json: ") + e.what());
  }
  if (!ok) {
    return base::Error::New(builder.error().empty() ? "json: invalid document" : builder.error());
  }
  Descriptor d;
  RETURN_IF_ERROR(decodeDescriptor(builder.root(), "", d));
  return d;
}

nlohmann::ordered_json ToJSON(const Descriptor& d) {
  OJson o = OJson::object();
  o["model"] = d.model;
  o["family"] = d.family;
  o["displayName"] = d.displayName;
  if (!d.color.empty()) o["color"] = d.color;
  if (!d.openAt.empty()) o["openAt"] = d.openAt;
  o["capabilities"] = nullableArray(d.capabilities, kSame);
  o["joints"] = nullableArray(d.joints, encodeJoint);
  if (!d.controlModes.empty()) o["controlModes"] = array(d.controlModes, encodeControlMode);
  if (d.can) o["can"] = encodeCAN(*d.can);
  if (d.canfd) o["canfd"] = encodeCANFD(*d.canfd);
  return o;
}

void to_json(nlohmann::ordered_json& j, const Descriptor& d) { j = ToJSON(d); }

}  // namespace model
