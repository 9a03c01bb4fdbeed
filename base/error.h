// Errors as values. A failure is a base::Error carried in a Result<T>; nothing throws
// across module boundaries. An Error has a message, an optional classification that
// callers switch on, and the wrapped cause, so that wrap(err, "open file") reads
// "open file: <cause>" and is() finds a sentinel anywhere along the chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>

namespace kavrino::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::string kind) : message_(std::move(message)), kind_(std::move(kind)) {}

  // The full text: this error's own context followed by every cause, joined by ": ".
  std::string text() const;
  const std::string& message() const { return message_; }

  // A short classification such as "timeout", "not_found" or a stage name; empty when none.
  const std::string& kind() const { return kind_; }
  Error& withKind(std::string kind) { kind_ = std::move(kind); return *this; }
  int code() const { return code_; }
  Error& withCode(int code) { code_ = code; return *this; }
  // errno of the system call that failed, 0 when the failure had none.
  int sysErrno() const;
  Error& withErrno(int e) { errno_ = e; return *this; }

  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the given kind.
  bool hasKind(std::string_view kind) const;
  // Identity with a sentinel: same message and kind somewhere along the chain.
  bool is(const Error& sentinel) const;

  // A typed record of this error's own (shared by its copies), for errors whose callers
  // need more than a kind; detail<T>() finds the first one of type T along the chain.
  template <class T>
  Error& withDetail(std::shared_ptr<T> detail) {
    detail_ = std::move(detail);
    detailType_ = &typeid(T);
    return *this;
  }
  template <class T>
  std::shared_ptr<T> detail() const {
    for (const Error* e = this; e; e = e->cause()) {
      if (e->detailType_ && *e->detailType_ == typeid(T)) return std::static_pointer_cast<T>(e->detail_);
    }
    return nullptr;
  }

  friend Error wrap(Error cause, std::string context);

 private:
  std::string message_;
  std::string kind_;
  int code_ = 0;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<void> detail_;
  const std::type_info* detailType_ = nullptr;
};

// "context: cause"; the kind and errno of the cause stay visible through hasKind/sysErrno.
Error wrap(Error cause, std::string context);
// An error for a failed system call: "<what>: <strerror>", with errno kept.
Error errnoError(std::string_view what, int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

}  // namespace kavrino::base
