/*
 * Reads the configuration YAML strictly. LoadFirstDocument first streams the parser's events
 * through DuplicateKeyCheck to refuse a key written twice in one mapping, and only then builds the
 * node tree with YAML::Load. The typed readers check a node's kind and content and turn any
 * mismatch into an Error that names the node's line through At and CannotDecode. ForEachPair is
 * the one walk over mappings: it refuses non-text keys and the merge key, then hands each pair to
 * the caller.
 */
#include "config/yaml_read.h"

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>

#include <sstream>

#include "base/quote.h"

namespace tallowgate::config::yamlread {
namespace {

// How a node reads in "cannot decode X into Y".
std::string Describe(const YAML::Node& node) {
  // Null and undefined nodes both read as "null".
  switch (node.Type()) {
    case YAML::NodeType::Scalar: return Quote(node.Scalar());
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    default: return "null";
  }
}

Error CannotDecode(const YAML::Node& node, std::string_view into) {
  return At(node, fmt::format("cannot decode {} into {}", Describe(node), into));
}

Error FromYamlException(const YAML::Exception& e) {
  // Mark lines and columns count from 0, so 1 is added to each; an exception without a position
  // gives the bare message.
  if (e.mark.is_null()) return Error(e.msg);
  return Error(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
}

// Watches the parser's events for a key written twice in one mapping.
// yaml-cpp keeps both pairs, so the check has to happen here; working on
// events means aliases are never expanded, whatever the anchors reference.
class DuplicateKeyCheck : public YAML::EventHandler {
 public:
  // Read after HandleNextDocument returns; only the first repeated key is kept.
  const std::optional<Error>& Failure() const { return error_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  // A null key counts as the empty text, so a null key and a "" key in one mapping collide.
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, std::string()); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { Node(mark, std::nullopt); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string& value) override {
    Node(mark, value);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    // The collection is first counted as a key or value of its parent, and only then gets its own
    // frame; pushing first would count it against itself.
    Node(mark, std::nullopt);
    // Children of a sequence are never compared, since Node returns at once for a frame that is
    // not a map.
    frames_.push_back(Frame{false, true, {}});
  }
  void OnSequenceEnd() override { frames_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    Node(mark, std::nullopt);
    frames_.push_back(Frame{true, true, {}});
  }
  void OnMapEnd() override { frames_.pop_back(); }

 private:
  struct Frame {
    bool isMap;
    bool expectKey;
    std::map<std::string, int> keyLines;  // scalar key text -> line (1-based)
  };

  // One node begins. A scalar key is compared with the keys before it; keys
  // that are collections or aliases have no text of their own to compare.
  void Node(const YAML::Mark& mark, std::optional<std::string> scalar) {
    // Top-level nodes and sequence elements have no key to check.
    if (frames_.empty() || !frames_.back().isMap) return;
    Frame& f = frames_.back();
    const bool isKey = f.expectKey;
    // The flip happens for every node, compared or not, so values stay paired with keys. In {a: 1,
    // [x]: 2, a: 3} the second a is still read as a key and collides with the first.
    f.expectKey = !f.expectKey;
    if (!isKey || !scalar || error_) return;
    // Keys compare by scalar text alone, so a quoted "1" and a plain 1 are the same key.
    auto [it, inserted] = f.keyLines.emplace(*scalar, mark.line + 1);
    if (!inserted)
      error_ = Error(fmt::format("line {}: mapping key {} already defined at line {}", mark.line + 1, Quote(*scalar),
                                 it->second));
  }

  std::vector<Frame> frames_;
  std::optional<Error> error_;
};

bool IsPlainOrInt(const YAML::Node& node) {
  // "?" is yaml-cpp's tag for a plain untagged scalar. Quoted scalars carry another tag and fail
  // here.
  return node.Tag() == "?" || node.Tag() == "tag:yaml.org,2002:int";
}

}  // namespace

// Null and undefined nodes give 8, the scalar code.
int KindCode(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence: return 2;
    case YAML::NodeType::Map: return 4;
    default: return 8;
  }
}

Error At(const YAML::Node& node, std::string_view what) {
  const YAML::Mark mark = node.Mark();
  // A node without a position, such as one not built by the parser, gets the bare message.
  if (mark.is_null()) return Error(std::string(what));
  return Error(fmt::format("line {}: {}", mark.line + 1, what));
}

Result<YAML::Node> LoadFirstDocument(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    DuplicateKeyCheck check;
    // Only the first document is scanned, matching what YAML::Load builds below.
    parser.HandleNextDocument(check);
    if (check.Failure()) return Fail(*check.Failure());
    // YAML::Load builds the first document only; later documents are not
    // even scanned.
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(FromYamlException(e));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<std::string> Text(const YAML::Node& node) {
  if (node.IsNull()) return std::string();
  if (!node.IsScalar()) return Fail(CannotDecode(node, "text"));
  return node.Scalar();
}

Result<uint64_t> Unsigned(const YAML::Node& node, int bits) {
  const std::string into = fmt::format("an unsigned {}-bit integer", bits);
  if (!node.IsScalar() || !IsPlainOrInt(node)) return Fail(CannotDecode(node, into));
  std::string_view s = node.Scalar();
  // A lone "+" leaves s empty and fails below; a "-" fails in the digit loop.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int base = 10;
  // The size check keeps "0x" alone in base 10, where 'x' is not a digit. "010" stays decimal 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  }
  if (s.empty()) return Fail(CannotDecode(node, into));
  const uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // A letter digit beyond the base fails too: 'a' gives 10, which is not below 10 in decimal.
    if (d < 0 || d >= base) return Fail(CannotDecode(node, into));
    // This test comes before the multiply, so v never wraps. For 16 bits, reading "65536": v=6553,
    // d=6, (65535-6)/10=6552 < 6553 gives out of range. With "65535", d=5 gives 6553, which is not
    // exceeded.
    if (v > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
      return Fail(At(node, fmt::format("{} is out of range for {}", Quote(node.Scalar()), into)));
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

Result<bool> Bool(const YAML::Node& node) {
  if (node.IsScalar()) {
    // Matches are exact, so "tRUE" fails. The tag is not checked, so a quoted "yes" is read as
    // true.
    static const char* const kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
    static const char* const kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
    const std::string& s = node.Scalar();
    for (const char* t : kTrue)
      if (s == t) return true;
    for (const char* f : kFalse)
      if (s == f) return false;
  }
  return Fail(CannotDecode(node, "a boolean"));
}

Result<IPAddr> Address(const YAML::Node& node) {
  auto text = Text(node);
  // Any failure of Text is reported with the address wording instead.
  if (!text) return Fail(CannotDecode(node, "an IP address"));
  if (text->empty()) return IPAddr();
  auto addr = IPAddr::Parse(*text);
  // Parse errors keep their message and gain the node's line.
  if (!addr) return Fail(At(node, addr.error().Message()));
  return *addr;
}

Result<std::vector<std::string>> TextList(const YAML::Node& node) {
  std::vector<std::string> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(CannotDecode(node, "a list of text"));
  for (const YAML::Node& element : node) {
    auto text = Text(element);
    if (!text) return Fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<std::vector<uint16_t>> Uint16List(const YAML::Node& node) {
  std::vector<uint16_t> out;
  if (node.IsNull()) return out;
  if (!node.IsSequence()) return Fail(CannotDecode(node, "a list of unsigned 16-bit integers"));
  for (const YAML::Node& element : node) {
    auto v = Unsigned(element, 16);
    if (!v) return Fail(v.error());
    // Unsigned with 16 bits caps the value at 65535, so the cast keeps it whole.
    out.push_back(static_cast<uint16_t>(*v));
  }
  return out;
}

Result<std::map<std::string, std::string>> TextTable(const YAML::Node& node) {
  std::map<std::string, std::string> out;
  if (node.IsNull()) return out;
  Status st = ForEachPair(node, "a table of text", [&](const std::string& key, const YAML::Node& value) -> Status {
    auto text = Text(value);
    if (!text) return Fail(text.error());
    out[key] = std::move(*text);
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

Status ForEachPair(const YAML::Node& node, std::string_view into,
                   const std::function<Status(const std::string&, const YAML::Node&)>& visit) {
  // A null node fails here; TextTable handles null before calling.
  if (!node.IsMap()) return Fail(CannotDecode(node, into));
  for (const auto& pair : node) {
    const YAML::Node& key = pair.first;
    // A null key is let through and read as the empty text.
    if (!key.IsScalar() && !key.IsNull()) return Fail(At(key, fmt::format("mapping key {} is not text", Describe(key))));
    // yaml-cpp does not apply merge keys; refusing them beats silently
    // ignoring the settings they would bring in.
    if (key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<")
      return Fail(At(key, "merge keys (<<) are not supported"));
    // The first failing visit ends the walk, and its status is returned unchanged.
    if (Status st = visit(key.IsNull() ? std::string() : key.Scalar(), pair.second); !st) return st;
  }
  return {};
}

}  // namespace tallowgate::config::yamlread
