// Small helpers shared by the service's front-ends.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// One field of a record in declaration order, its value already in text form.
struct FieldText {
  std::string Name;
  std::string Value;
};

// "Name:value " for every field whose lower-cased name is not in `exclude`
// (given in lower case), on one line. Used to log parameter records that
// carry secrets: the secret fields are listed in `exclude`.
std::string PrintStructFiltered(const std::vector<FieldText>& fields, std::span<const std::string_view> exclude);

// "/" and the first component of the cleaned path, or "" when it has none:
// a/b/c gives /a, //x/y gives /x, / gives "".
std::string ExtractFirstDir(std::string_view path);

// True only when the platform marks the entry at `path` (absolute) hidden; an
// entry whose flag cannot be read counts as not hidden.
bool isFileHidden(const std::string& path);

}  // namespace common
