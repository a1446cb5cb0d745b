// Build step: turns the pages folder into constant C++ data. Every file
// becomes one brotli stream (22-bit window); every script file is hashed for
// the global list and every inline script of every HTML page for that page's
// list, over the very bytes that are embedded (after the substitutions).
// Optionally embeds the capability files as text.
//
//   tessavon-pagegen --out FILE --pages DIR --function NS::NAME
//       [--capabilities DIR --capabilities-function NS::NAME]
//       [--global-order a.js,b.js,...] [--define KEY=VALUE]...

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tessavon-pagegen: %s\n", why.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string compress(const std::string& data, bool already_compressed) {
  // Pictures are stored rather than squeezed again: quality 0 keeps an
  // incompressible file in an uncompressed meta-block.
  const int quality = already_compressed ? 0 : BROTLI_MAX_QUALITY;
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    die("brotli refused a file");
  }
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& text) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The texts of the inline scripts (no "src" attribute) in document order.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  const std::string low = lower(html);
  std::size_t at = 0;
  for (;;) {
    std::size_t open = low.find("<script", at);
    if (open == std::string::npos) break;
    const char after = open + 7 < low.size() ? low[open + 7] : '>';
    if (after != '>' && after != ' ' && after != '\t' && after != '\n' && after != '\r' &&
        after != '/') {
      at = open + 7;
      continue;
    }
    std::size_t tag_end = low.find('>', open);
    if (tag_end == std::string::npos) die("an unclosed <script> tag");
    const std::string tag = low.substr(open, tag_end - open);
    std::size_t close = low.find("</script", tag_end + 1);
    if (close == std::string::npos) die("a <script> without </script>");
    bool has_src = false;
    for (std::size_t p = tag.find("src"); p != std::string::npos; p = tag.find("src", p + 1)) {
      const char before = tag[p - 1];
      std::size_t q = p + 3;
      while (q < tag.size() && tag[q] == ' ') ++q;
      if ((before == ' ' || before == '\t' || before == '\n') && q < tag.size() && tag[q] == '=') {
        has_src = true;
      }
    }
    if (!has_src) out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    at = close + 8;
  }
  return out;
}

std::string c_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7f || c == '?') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::pair<std::string, std::string> split_name(const std::string& qualified) {
  auto at = qualified.rfind("::");
  if (at == std::string::npos) die("a function name needs its namespace: " + qualified);
  return {qualified.substr(0, at), qualified.substr(at + 2)};
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path, pages_dir, function, caps_dir, caps_function;
  std::vector<std::string> global_order;
  std::vector<std::pair<std::string, std::string>> defines;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--out") {
      out_path = value;
    } else if (key == "--pages") {
      pages_dir = value;
    } else if (key == "--function") {
      function = value;
    } else if (key == "--capabilities") {
      caps_dir = value;
    } else if (key == "--capabilities-function") {
      caps_function = value;
    } else if (key == "--global-order") {
      std::stringstream list(value);
      for (std::string name; std::getline(list, name, ',');) global_order.push_back(name);
    } else if (key == "--define") {
      auto eq = value.find('=');
      if (eq == std::string::npos) die("--define wants KEY=VALUE");
      defines.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      die("unknown option " + key);
    }
  }
  if (out_path.empty() || pages_dir.empty() || function.empty()) die("missing options");

  struct File {
    std::string path;
    std::string data;
  };
  std::vector<File> files;
  for (const auto& entry : fs::recursive_directory_iterator(pages_dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), pages_dir).generic_string();
    if (rel.empty() || rel.front() == '.' || entry.path().filename().string().front() == '.') {
      continue;
    }
    std::string data = read_all(entry.path());
    const std::string ext = entry.path().extension().string();
    if (ext == ".html" || ext == ".js" || ext == ".css") {
      for (const auto& [name, value] : defines) {
        for (std::size_t p = data.find(name); p != std::string::npos;
             p = data.find(name, p + value.size())) {
          data.replace(p, name.size(), value);
        }
      }
    }
    files.push_back({"/" + rel, std::move(data)});
  }
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });

  // Script files: those named in the order first, then the rest by path.
  std::vector<const File*> scripts;
  for (const auto& name : global_order) {
    for (const auto& f : files) {
      if (f.path == "/" + name) scripts.push_back(&f);
    }
  }
  for (const auto& f : files) {
    if (f.path.size() > 3 && f.path.compare(f.path.size() - 3, 3, ".js") == 0 &&
        std::find(scripts.begin(), scripts.end(), &f) == scripts.end()) {
      scripts.push_back(&f);
    }
  }

  auto [ns, name] = split_name(function);
  std::ostringstream cpp;
  cpp << "// Generated by tessavon-pagegen from " << pages_dir << "; do not edit.\n"
      << "#include \"context/embedded_assets.hpp\"\n\n"
      << "namespace " << ns << " {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string ext = fs::path(files[i].path).extension().string();
    const std::string stored = compress(files[i].data, ext == ".png" || ext == ".jpg");
    cpp << "// " << files[i].path << ": " << files[i].data.size() << " bytes, stored "
        << stored.size() << "\nconstexpr unsigned char kData" << i << "[] = {";
    for (std::size_t b = 0; b < stored.size(); ++b) {
      if (b % 24 == 0) cpp << "\n";
      cpp << static_cast<unsigned>(static_cast<unsigned char>(stored[b])) << ",";
    }
    cpp << "};\n";
  }
  cpp << "\nconstexpr ::tessavon::context::StoredAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    cpp << "    {" << c_string(files[i].path) << ", kData" << i << ", sizeof(kData" << i << ")},\n";
  }
  if (files.empty()) cpp << "    {\"\", nullptr, 0},\n";
  cpp << "};\n\nconstexpr std::string_view kGlobal[] = {\n";
  for (const File* f : scripts) cpp << "    " << c_string(sha256_source(f->data)) << ",\n";
  if (scripts.empty()) cpp << "    \"\",\n";
  cpp << "};\n\n";
  std::vector<std::string> pages;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (fs::path(files[i].path).extension() != ".html") continue;
    auto scripts_of = inline_scripts(files[i].data);
    cpp << "constexpr std::string_view kPage" << i << "[] = {";
    for (const auto& s : scripts_of) cpp << c_string(sha256_source(s)) << ", ";
    cpp << "\"\"};\n";
    pages.push_back("    {" + c_string(files[i].path) + ", std::span(kPage" + std::to_string(i) +
                    ", " + std::to_string(scripts_of.size()) + ")},\n");
  }
  cpp << "constexpr ::tessavon::context::PageHashes kPages[] = {\n";
  for (const auto& p : pages) cpp << p;
  if (pages.empty()) cpp << "    {\"\", {}},\n";
  cpp << "};\n\n}  // namespace\n\n"
      << "const ::tessavon::context::AssetTable& " << name << "() {\n"
      << "  static const ::tessavon::context::AssetTable table{\n"
      << "      std::span(kAssets, " << files.size() << "), std::span(kGlobal, " << scripts.size()
      << "),\n      std::span(kPages, " << pages.size() << ")};\n  return table;\n}\n\n";
  cpp << "}  // namespace " << ns << "\n";

  if (!caps_dir.empty()) {
    auto [cns, cname] = split_name(caps_function);
    std::vector<std::pair<std::string, std::string>> caps;
    for (const auto& entry : fs::directory_iterator(caps_dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".json") {
        caps.emplace_back(entry.path().stem().string(), read_all(entry.path()));
      }
    }
    std::sort(caps.begin(), caps.end());
    cpp << "\nnamespace " << cns
        << " {\nnamespace {\nconstexpr ::tessavon::context::CapabilityText "
        << "kCapabilities[] = {\n";
    for (const auto& [n, text] : caps) {
      cpp << "    {" << c_string(n) << ", " << c_string(text) << "},\n";
    }
    if (caps.empty()) cpp << "    {\"\", \"\"},\n";
    cpp << "};\n}  // namespace\n\nstd::span<const ::tessavon::context::CapabilityText> " << cname
        << "() {\n  return std::span(kCapabilities, " << caps.size() << ");\n}\n}  // namespace "
        << cns << "\n";
  }

  const std::string text = cpp.str();
  // Rewrite only on change, so that an unchanged table does not rebuild.
  if (fs::exists(out_path) && read_all(out_path) == text) return 0;
  std::ofstream(out_path, std::ios::binary) << text;
  return 0;
}
