#include "support/page_wait.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/webkit_library.hpp"
#include "support/eventually.hpp"

namespace tessavon::testing {

namespace {

// WebKit keeps the pages' and the sites' website data (local storage among
// it) under the user's data and cache folders: test programs running side by
// side would share, and race on, one store, so each process keeps its own,
// below the session's runtime folder when there is one. It must come before
// anything reads the folders, as GLib keeps the first answer.
void own_website_data() {
  static const bool done = [] {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = std::string(runtime != nullptr ? runtime : "/tmp") + "/web-data-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return false;
    ::setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    return true;
  }();
  (void)done;
}

}  // namespace

bool start_web_views() {
  own_website_data();
  // WebKit's renderer as the program chooses it at its start.
  platform::choose_web_renderer();
  if (geteuid() == 0) setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  return gtk_init_check(nullptr, nullptr) != 0;
}

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return eventually_on_main_loop(done, limit, "a condition of the main loop");
}

std::string js(platform::WebView* view, const std::string& body, std::chrono::seconds limit) {
  auto result = std::make_shared<std::optional<std::pair<bool, std::string>>>();
  view->evaluate(body,
                 [result](bool ok, std::string json) { result->emplace(ok, std::move(json)); });
  if (!spin_until([&] { return result->has_value(); }, limit)) return "<timed out>";
  return (*result)->first ? (*result)->second : "<error: " + (*result)->second + ">";
}

bool load(platform::WebView* view, const std::string& url) {
  auto loaded = std::make_shared<bool>(false);
  view->on_load_finished([loaded, url](const std::string& now) {
    if (now == url) *loaded = true;
  });
  view->navigate(url);
  return spin_until([&] { return *loaded; }) &&
         js(view, "return location.href;") == nlohmann::json(url).dump();
}

std::set<long> web_processes() {
  std::map<long, std::vector<long>> children;
  std::map<long, std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends between the open and the read fails the read
    // (ESRCH), which the stream throws.
    std::string text;
    try {
      std::ifstream stat(entry.path() / "stat");
      text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) {
      continue;
    }
    const long pid = std::stol(name);
    // One that has ended and waits to be reaped (a zombie) runs no more.
    const char state = text[close + 2];
    if (state != 'Z' && state != 'X') names[pid] = text.substr(open + 1, close - open - 1);
    children[std::stol(text.substr(close + 4))].push_back(pid);
  }
  std::set<long> found;
  std::vector<long> todo = {static_cast<long>(getpid())};
  while (!todo.empty()) {
    const long pid = todo.back();
    todo.pop_back();
    if (names[pid].rfind("WebKitWebProces", 0) == 0) found.insert(pid);
    for (long child : children[pid]) todo.push_back(child);
  }
  return found;
}

}  // namespace tessavon::testing
