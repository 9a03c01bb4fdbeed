// A forward reader over one JSON text, for decoders that build only what they keep. The
// caller walks the text value by value: a value it wants is read straight into its own
// record, any other is skipped, its grammar checked but nothing built. A large message
// whose values are mostly ones the caller does not use then costs its text and what the
// caller keeps; a whole tree would cost tens of bytes per value, many times the one or two
// bytes a small value takes in the text.
//
// The text is read as parseJson reads it: invalid UTF-8 inside a string becomes U+FFFD
// (one per byte), so does an escaped surrogate that is not half of a pair, and nesting
// deeper than kJsonMaxDepth levels is refused. What a read keeps can be charged to a
// BuildBudget, which bounds the memory a text may make its reader hold.
//
// A cursor is a small value over text it does not own; a copy reads on independently (a
// look ahead). One cursor belongs to one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kavrino::base {

inline constexpr int kJsonMaxDepth = 1000;

// The bytes a reader may still spend on what it builds from one text. Charges are
// estimates from above of what the built values hold on the heap, so that the bound holds
// for whatever shape the text has.
class BuildBudget {
 public:
  explicit BuildBudget(size_t bytes) : left_(bytes) {}
  // For a reader of one message of textBytes: twice its size, so that the message and
  // what is read from it together hold at most three times its size, and never less than
  // kMessageBudgetFloor, so that a small message is never refused for its shape.
  static constexpr size_t kMessageBudgetFloor = 16u << 20;
  static BuildBudget forMessage(size_t textBytes) {
    return BuildBudget(textBytes > kMessageBudgetFloor / 2 ? 2 * textBytes : kMessageBudgetFloor);
  }
  // Takes bytes from what is left; false, and exhausted from then on, when they do not fit.
  bool take(size_t bytes) {
    if (exhausted_ || bytes > left_) {
      exhausted_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  bool exhausted() const { return exhausted_; }

 private:
  size_t left_;
  bool exhausted_ = false;
};

class JsonCursor {
 public:
  enum class Kind { None, Null, Bool, Number, String, Array, Object };

  // What a string read with a budget is charged besides its bytes: the heap block's own
  // overhead and its terminating NUL.
  static constexpr size_t kHeapStringOverhead = 24;

  explicit JsonCursor(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // The kind of the next value by its first byte, white space skipped; None after a
  // failure, at the end, or where no value can start. Consumes nothing else.
  Kind peek();
  // The position of the next unread byte.
  size_t offset() const { return static_cast<size_t>(p_ - begin_); }

  // Objects and arrays: begin* consumes the opening bracket; then nextMember (which reads
  // the member's name and its colon) or nextElement is called before each value, and
  // returns false at the closing bracket, which it consumes. A failure also returns false:
  // callers check failed() after their loop.
  // The name is read as readString reads a string: with a budget its heap block is charged
  // before it is allocated. Without one it is read whole, so a reader of text from outside
  // gives a budget, or uses nextMemberPrefix when it only looks for names it knows.
  bool beginObject();
  bool nextMember(std::string& name, BuildBudget* budget = nullptr);
  // The first `keep` bytes of the decoded name into name and its whole decoded size into
  // size, as readStringPrefix reads a string: a name longer than keep is checked, never
  // held, and cannot equal any name of fewer than keep bytes.
  bool nextMemberPrefix(std::string& name, size_t keep, size_t& size);
  bool beginArray();
  bool nextElement();

  // Each read consumes one value of its kind; a value of another kind fails the cursor.
  // readString replaces out with the decoded text; with a budget, the heap block a text
  // too long to live inside its string object takes is charged before it is allocated, and
  // the cursor fails with kind "too_large" when it does not fit.
  bool readString(std::string& out, BuildBudget* budget = nullptr);
  // The first `keep` bytes of the decoded string into out, and its whole decoded size;
  // nothing past keep is held.
  bool readStringPrefix(std::string& out, size_t keep, size_t& size);
  // The number's text as written (its grammar checked).
  bool readNumber(std::string_view& token);
  bool readBool(bool& out);
  bool readNull();
  // Consumes one value of any kind, checking it, building nothing.
  bool skipValue();
  // The value as a tree, every part of it charged to budget (kind "too_large" when it does
  // not fit). A repeated member name keeps the later value in the earlier place, as
  // parseJson does.
  bool readJson(Json& out, BuildBudget& budget);

  // The number of elements of the array at the cursor, by a look ahead that builds
  // nothing; 0 when no array is there or the text fails inside it.
  size_t arrayLength() const;

  // True when only white space is left; the cursor fails otherwise.
  bool finish();

  // Fails the cursor as an exhausted budget does, for a caller that charges its own
  // records to one; returns false.
  bool failTooLarge();

  bool failed() const { return failed_; }
  // Kind "json"; "too_large" for a budget that ran out.
  const Error& error() const { return error_; }

  // The value of a number token as a 64-bit integer; nullopt for a fraction, an exponent
  // or a value out of range.
  static std::optional<int64_t> int64Of(std::string_view token);
  // The nearest double (infinite past the range, as strtod reads it).
  static double doubleOf(std::string_view token);
  // The number as parseJson builds it: unsigned, else signed, else floating point.
  static Json numberOf(std::string_view token);

 private:
  struct Sink;

  bool fail(const char* what);
  void skipSpace();
  // After a value inside a container: white space, then the separator or the end.
  bool afterValue(char close, bool& more);
  // Before a member's name: the separator or the end, then the opening quote.
  bool beforeName();
  // After a member's name: the colon.
  bool afterName();
  bool decodeString(Sink& sink);
  bool scanStringEnd(const char*& closing, bool& nonAscii) const;
  bool skipString();
  bool skipNumber();
  bool literal(std::string_view word);
  bool readJsonAt(Json& out, BuildBudget& budget);

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool afterOpen_ = false;  // the last call opened a container and nothing was read in it yet
  bool failed_ = false;
  Error error_;
};

// parseJson for a text from outside the process, through a cursor: the same value, or the
// same refusal, but what it builds is charged to BuildBudget::forMessage, so that the text
// and its value together hold at most three times the text (16 MiB at least for the
// value), whatever the text's shape; a text that would need more fails with kind
// "too_large".
Result<Json> parseJsonWithin(std::string_view text);

}  // namespace kavrino::base
