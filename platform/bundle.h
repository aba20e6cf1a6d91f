// Resource bundles (the NSBundle stand-in): a bundle is a directory, a localization is its
// subdirectory "<language>.lproj", and a strings table is a file "<table>.strings" in the text form
// of such tables:
//
//   /* comment */  "key" = "value";   // comment
//
// Keys and values are quoted (with \" \\ \n \t \r \UXXXX escapes) or bare words; a lone "key"; gives
// the key as its value. The file is UTF-8, or UTF-16 with its byte-order mark.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

using StringsTable = std::map<std::string, std::string>;

// The table of a strings file's text; nothing when the text is malformed. Later keys win.
std::optional<StringsTable> parseStringsTable(std::string_view bytes);
// The same from a file; nothing when it cannot be read.
std::optional<StringsTable> readStringsTable(const std::string& path);

// The value of `key` in the bundle's default table (Localizable.strings); nothing when the bundle,
// the table or the key is missing.
std::optional<std::string> bundleString(const std::string& bundleDir, const std::string& key);

}  // namespace platform
