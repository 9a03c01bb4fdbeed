// A JSON text read once and then looked into where it lies. JsonIndex::build checks the
// text in one pass (it takes exactly what parseJson takes) and records where each value
// starts and ends; members are then found and strings read without reading the text
// again or copying it. For messages that are mostly one long string (a screenshot's
// pixels in base64), which a parse would copy several times over.
//
// The index refers to the text it was built on, which must outlive it and stay unchanged;
// a text that parseJson would first repair (invalid UTF-8, a lone escaped surrogate) is
// repaired into a copy the index keeps. What the index holds (16 bytes a value, the
// repaired copy) is charged to a BuildBudget, by default twice the text's size, so that a
// text of any shape and its index hold at most three times its size. Views are small values that stay valid while
// their index lives (moving the index keeps them valid). Nothing changes after build, so
// both may be read from any task at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_cursor.h"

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
  // for a missing member or a value that is no object. Names too long to spell it are
  // passed over unread.
  JsonView find(std::string_view name) const;
  // An object's members in the order their names first appear, each with its last value,
  // as parseJson builds the object; empty for any other value.
  std::vector<std::pair<std::string, JsonView>> members() const;
  // Calls fn with each element of an array in order, while it returns true; nothing for any
  // other value. Builds no list.
  void forEachElement(const std::function<bool(const JsonView&)>& fn) const;
  // The same with the list and its names charged to budget; nullopt when they do not fit.
  std::optional<std::vector<std::pair<std::string, JsonView>>> members(BuildBudget& budget) const;

 private:
  friend class JsonIndex;
  JsonView(const json_index_detail::Tape* tape, uint32_t node) : tape_(tape), node_(node) {}

  const json_index_detail::Tape* tape_ = nullptr;
  uint32_t node_ = 0;
};

class JsonIndex {
 public:
  // Fails for a text parseJson refuses (kind "json"), or with kind "too_large" when the
  // index would not fit the budget (BuildBudget::forMessage of the text when none is
  // given); a text of 4 GiB or more is refused too.
  static Result<JsonIndex> build(std::string_view text);
  static Result<JsonIndex> build(std::string_view text, BuildBudget& budget);

  JsonView root() const { return JsonView(tape_.get(), 0); }

  JsonIndex(JsonIndex&&) noexcept;
  JsonIndex& operator=(JsonIndex&&) noexcept;
  ~JsonIndex();

 private:
  explicit JsonIndex(std::unique_ptr<json_index_detail::Tape> tape);

  std::unique_ptr<json_index_detail::Tape> tape_;
};

}  // namespace kavrino::base
