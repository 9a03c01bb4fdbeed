// The process environment as this program sees it. setenv() racing getenv() is undefined
// in glibc, and many tasks read switches at every use, so reads and writes go through an
// in-process map (a snapshot of environ taken at start, plus later changes). Child
// processes are given environment() rather than inheriting environ.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavrino::base::env {

std::optional<std::string> lookup(std::string_view name);
// The value, or empty when unset.
std::string get(std::string_view name);
// The value with surrounding white space removed; switches are compared on this.
std::string trimmed(std::string_view name);
void set(std::string_view name, std::string_view value);
void unset(std::string_view name);
// "NAME=value" entries, in the order first seen, for a child's environment.
std::vector<std::string> environment();

}  // namespace kavrino::base::env
