// Classes of a Codex configuration-file failure, for logs and notices that must not
// carry the file's content or path.
#pragma once

#include <string>
#include <string_view>

namespace kavrino::runtimes {

// The class of a failure text (matched lower-cased). With readFailure (the file could not
// be read): "encoding" or "unreadable". Otherwise the first of "encoding", "duplicate",
// "value", "syntax" whose words the text contains, else "other".
std::string classifyCodexConfigReason(std::string_view failure, bool readFailure);

}  // namespace kavrino::runtimes
