// Members of a JSON object written straight as text, for the wire records that leave a
// member out while it holds its zero value ("", 0, false). Each call appends "key":value
// to the text of an object still open, after a comma unless nothing follows its '{' yet.
// Strings are quoted as base::dumpJson quotes them, so the text is the one a JSON value
// of the same members would dump to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavrino::base {

// value is JSON text already.
void appendJsonMember(std::string& out, std::string_view key, std::string_view value);

// Left out when empty, zero or false.
void addStringIfSet(std::string& out, std::string_view key, std::string_view value);
void addIntIfSet(std::string& out, std::string_view key, int64_t value);
void addTrueIfSet(std::string& out, std::string_view key, bool value);

}  // namespace kavrino::base
