#include "support/form_parts.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace tessavon::testing {

namespace {

std::string base64_decoded(const std::string& text) {
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the padding's zero bytes.
  std::size_t pad = 0;
  for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

std::map<std::string, FormPart> parsed_form(const std::string& content_type,
                                            const std::string& body,
                                            const std::filesystem::path& folder) {
  const auto file = folder / "body";
  std::ofstream(file, std::ios::binary) << "Content-Type: " << content_type << "\r\n\r\n" << body;
  const std::string script =
      "import sys, json, base64, email, email.policy\n"
      // From bytes: a file opened as text would turn the PNG's CR LF into LF.
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read(), policy=email.policy.HTTP)\n"
      "out = {}\n"
      "for p in m.iter_parts():\n"
      "    out[p.get_param('name', header='content-disposition')] = {\n"
      "        'filename': p.get_filename() or '', 'type': p.get_content_type(),\n"
      "        'bytes': base64.b64encode(p.get_payload(decode=True)).decode()}\n"
      "print(json.dumps(out))\n";
  std::ofstream(folder / "parse.py") << script;
  const std::string command = "python3 " + (folder / "parse.py").string() + " " + file.string();
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  std::map<std::string, FormPart> parts;
  const auto json = nlohmann::json::parse(out, nullptr, false);
  if (!json.is_object()) return parts;
  for (const auto& [name, p] : json.items()) {
    parts[name] = FormPart{p["filename"], p["type"], base64_decoded(p["bytes"])};
  }
  return parts;
}

}  // namespace tessavon::testing
