/*
 * Builds and walks chains of errors, each link holding its cause through a shared pointer. The
 * queries start at the outermost error and stop at the first link that matches, while text()
 * visits the whole chain.
 */
#include "base/error.h"

#include <cstring>

namespace kavrino::base {

std::string Error::text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (c->message_.empty()) continue;
    if (!out.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

int Error::sysErrno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::hasKind(std::string_view kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

bool Error::is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Code, errno and detail take no part in the match.
    if (e->message_ == sentinel.message_ && e->kind_ == sentinel.kind_) return true;
  }
  return false;
}

Error wrap(Error cause, std::string context) {
  Error out(std::move(context));
  // The cause is const and shared, so copying a wrapped error does not copy the chain beneath it.
  out.cause_ = std::make_shared<const Error>(std::move(cause));
  return out;
}

Error errnoError(std::string_view what, int err) {
  char buf[256];
  // This strerror_r returns the text, which need not lie in buf, so only the returned pointer is
  // used.
  const char* msg = strerror_r(err, buf, sizeof buf);
  Error e(std::string(what) + ": " + msg);
  e.withErrno(err);
  return e;
}

}  // namespace kavrino::base
