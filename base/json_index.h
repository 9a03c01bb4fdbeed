// A JSON text read once and then looked into where it lies. JsonIndex::build checks the
// text in one pass (it takes exactly what parseJson takes) and records where each value
// starts and ends; members are then found and strings read without reading the text
// again or copying it. For messages that are mostly one long string (a screenshot's
// pixels in base64), which a parse would copy several times over.
//
// The index refers to the text it was built on, which must outlive it and stay unchanged;
// a text that parseJson would first repair (invalid UTF-8, a lone escaped surrogate) is
// repaired into a copy the index keeps. Views are small values that stay valid while
// their index lives (moving the index keeps them valid). Nothing changes after build, so
// both may be read from any task at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::base {

namespace json_index_detail {
struct Tape;
}

// One value of an indexed text, or no value ("absent": a member that is not there).
class JsonView {
 public:
  JsonView() = default;

  bool present() const { return tape_ != nullptr; }
  bool isNull() const;
  bool isBool() const;
  bool isNumber() const;
  bool isString() const;
  bool isArray() const;
  bool isObject() const;
  // The type's name as the JSON library gives it ("object", "string", "boolean", …).
  const char* typeName() const;

  // The value's text exactly as written (white space inside containers kept); empty when
  // absent.
  std::string_view raw() const;
  // raw() without insignificant white space.
  std::string compact() const;
  // The value parsed (parseJson of raw()).
  Result<Json> parse() const;

  // A string's characters; empty for any other value.
  std::string string() const;
  // A string's characters as they lie in the text, when it has no escape sequence; nullopt
  // for any other value.
  std::optional<std::string_view> plainString() const;

  // The member of an object with that name (the last one when a name is repeated); absent
  // for a missing member or a value that is no object.
  JsonView find(std::string_view name) const;
  // An object's members in the order their names first appear, each with its last value,
  // as parseJson builds the object; empty for any other value.
  std::vector<std::pair<std::string, JsonView>> members() const;

 private:
  friend class JsonIndex;
  JsonView(const json_index_detail::Tape* tape, uint32_t node) : tape_(tape), node_(node) {}

  const json_index_detail::Tape* tape_ = nullptr;
  uint32_t node_ = 0;
};

class JsonIndex {
 public:
  // Fails with parseJson's own error for a text it refuses; a text of 4 GiB or more is
  // refused too.
  static Result<JsonIndex> build(std::string_view text);

  JsonView root() const { return JsonView(tape_.get(), 0); }

  JsonIndex(JsonIndex&&) noexcept;
  JsonIndex& operator=(JsonIndex&&) noexcept;
  ~JsonIndex();

 private:
  explicit JsonIndex(std::unique_ptr<json_index_detail::Tape> tape);

  std::unique_ptr<json_index_detail::Tape> tape_;
};

}  // namespace kavrino::base
