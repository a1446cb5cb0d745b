#pragma once
// A multipart form read back by an independent parser (Python's email
// package), as a service would read an upload.

#include <filesystem>
#include <map>
#include <string>

namespace tessavon::testing {

struct FormPart {
  std::string filename;
  std::string content_type;
  std::string bytes;
};

// The form's parts by name; empty when the body cannot be read. `folder`
// holds the parser's files.
std::map<std::string, FormPart> parsed_form(const std::string& content_type,
                                            const std::string& body,
                                            const std::filesystem::path& folder);

}  // namespace tessavon::testing
