/*
 * Builds the text of an open JSON object member by member; the conditional writers all end in
 * appendJsonMember, which keeps no state beyond what out already holds.
 */
#include "base/json_members.h"

#include "base/json.h"

namespace kavrino::base {

void appendJsonMember(std::string& out, std::string_view key, std::string_view value) {
  // An empty out gets no comma either, as nothing precedes the member.
  if (!out.empty() && out.back() != '{') out += ',';
  out += jsonQuote(key);
  out += ':';
  out += value;
}

void addStringIfSet(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendJsonMember(out, key, jsonQuote(value));
}

void addIntIfSet(std::string& out, std::string_view key, int64_t value) {
  if (value != 0) appendJsonMember(out, key, std::to_string(value));
}

void addTrueIfSet(std::string& out, std::string_view key, bool value) {
  if (value) appendJsonMember(out, key, "true");
}

}  // namespace kavrino::base
