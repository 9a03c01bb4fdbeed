// The text of a stored document as the store hands it on: a string, or, for a large file
// read to be sent, a buffer in memory of its own (base::LargePageBuffer) that is never
// copied into a string.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/memory.h"

namespace kavrino::storage {

class StoredText {
 public:
  StoredText() = default;
  StoredText(std::string text) : string_(std::move(text)) {}  // NOLINT: a string is a stored text
  explicit StoredText(base::LargePageBuffer buffer) : buffer_(std::move(buffer)) {}
  // A copy is a string: only the text read to be sent lives in its own memory.
  StoredText(const StoredText& other) : string_(other.view()) {}
  StoredText& operator=(const StoredText& other) {
    if (this != &other) *this = StoredText(other);
    return *this;
  }
  StoredText(StoredText&&) noexcept = default;
  StoredText& operator=(StoredText&&) noexcept = default;

  std::string_view view() const {
    return buffer_.data() ? std::string_view(buffer_.data(), buffer_.size()) : std::string_view(string_);
  }
  operator std::string_view() const { return view(); }  // NOLINT: read as text everywhere
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const StoredText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string string_;
  base::LargePageBuffer buffer_;
};

}  // namespace kavrino::storage
