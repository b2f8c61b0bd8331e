// Case in UTF-8 text. The Unicode forms are the full case mappings (ICU,
// root locale): one character may become several ("ß" upper-cases to "SS",
// "İ" lower-cases to "i̇") and context counts (a final Greek sigma
// lower-cases to "ς"); ill-formed bytes come out as U+FFFD, as `lossy_utf8`
// would make them. The ASCII form touches A–Z only.
// Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

// Equal once A–Z are taken as a–z; every other byte must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// "repo_path" -> "repoPath" ("RepoPath" with `upper_first`): every underscore
// is dropped and the a–z letter after it (and with `upper_first` the first
// one) upper-cased; other bytes are kept as they are.
std::string snake_to_camel(std::string_view name, bool upper_first = false);

}  // namespace velkor
