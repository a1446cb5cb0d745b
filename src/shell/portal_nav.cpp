#include "shell/portal_nav.hpp"

#include <sys/stat.h>

#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.hpp"
#include "base/web_origin.hpp"
#include "platform/folders.hpp"
#include "platform/url_opener.hpp"
#include "shell/portal_policy.hpp"
#include "state/notify.hpp"

namespace tessavon::shell {
namespace {

auto portal_nav_logger() {
  static auto log = log::get("shell::portal");
  return log;
}

auto frames_logger() {
  static auto log = log::get("shell::frames");
  return log;
}

auto downloads_logger() {
  static auto log = log::get("shell::downloads");
  return log;
}

bool is_http_address(const std::string& url) {
  auto lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// Whether anything, a dangling link included, has the name `path`.
bool name_exists(const std::filesystem::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// What the log and the notice say of a download that was not saved, by what
// failed.
struct NotSaved {
  const char* why;   // for the log
  const char* body;  // for the notice
};

NotSaved not_saved(platform::DownloadEnd::Failure failure) {
  switch (failure) {
    case platform::DownloadEnd::Failure::destination:
      return {"its file could not be written",
              "Check that your Downloads folder exists and that Tessavon may write to it."};
    case platform::DownloadEnd::Failure::cancelled:
      return {"it was cancelled", "The download was stopped before it ended."};
    default:
      return {"its transfer broke off", "The download broke off. Try it again."};
  }
}

}  // namespace

struct PortalNavigation::Impl {
  Parts parts;
  std::string portal_host;       // main thread
  std::atomic<bool> live{true};  // false once the owner has gone
  std::atomic<bool> loads_heard{false};
  bool frame_said = false;          // main thread
  std::optional<HandoffGate> gate;  // main thread
  // The destinations of the downloads in flight (main thread): a name stays
  // taken from its choice to its download's end, whatever the folder shows.
  std::set<std::filesystem::path> downloading;

  void relayout(const std::shared_ptr<Impl>& self) {
    boost::asio::post(parts.executor, [self] {
      if (self->live) self->parts.main_layout->lay_out();
    });
  }

  void announce_portal_away(const std::shared_ptr<Impl>& self) {
    boost::asio::post(parts.executor, [self] {
      if (!self->live) return;
      {
        LayoutState& layout = *self->parts.layout;
        std::lock_guard guard(layout.layout_lock);
        // The emit only queues the event for the pages; its failure is dropped.
        (void)self->parts.events->emit("portal-away", layout.portal_away ? "true" : "false");
      }
      self->parts.main_layout->lay_out();
    });
  }

  void grace_ended(std::uint64_t counter) {
    LayoutState& layout = *parts.layout;
    if (layout.page_counter.load(std::memory_order_acquire) != counter) return;
    CompanionBar expected = CompanionBar::not_said;
    if (!layout.companion_bar.compare_exchange_strong(expected, CompanionBar::not_standing,
                                                      std::memory_order_acq_rel)) {
      return;
    }
    parts.main_layout->lay_out();
  }
};

bool HandoffGate::admit(const platform::Gesture& gesture) {
  const auto now = clock_.mono();
  // An input the page has not yet used: the user's own wish.
  const bool fresh = gesture.user && gesture.inputs > inputs_used_;
  if (fresh || !last_ || now - *last_ >= std::chrono::seconds(1)) {
    if (fresh) inputs_used_ = gesture.inputs;
    last_ = now;
    dropping_ = false;
    return true;
  }
  if (!dropping_) {
    dropping_ = true;
    portal_nav_logger()->warn(
        "the portal asked to open the browser again within a second, without a new click or key "
        "press; such requests are dropped until a second has passed");
  }
  return false;
}

PortalNavigation::PortalNavigation(Parts parts) : impl_(std::make_shared<Impl>()) {
  impl_->parts = std::move(parts);
  impl_->gate.emplace(*impl_->parts.clock);
}

PortalNavigation::~PortalNavigation() {
  impl_->live = false;
}

void PortalNavigation::attach(platform::WebView& portal, const std::string& address) {
  impl_->portal_host = portal_host(address);
  impl_->frame_said = false;
  {
    std::lock_guard guard(impl_->parts.layout->layout_lock);
    impl_->parts.layout->portal_away = false;
  }
  portal.disable_peer_connections();
  frames_logger()->info("peer connections are off in the portal");
  // The handlers reach this object only while it lives.
  auto live = [impl = impl_](auto&& fn) {
    return [impl, fn](const auto&... args) {
      using Answer = decltype(fn(args...));
      if (!impl->live) return Answer();
      return fn(args...);
    };
  };
  platform::NavigationHandlers handlers;
  handlers.may_show = [impl = impl_](const std::string& url) {
    return portal_may_navigate(url, impl->portal_host);
  };
  handlers.refused = live(
      [this](const std::string& url, const platform::Gesture& gesture) { hand_off(url, gesture); });
  handlers.new_window = live(
      [this](const std::string& url, const platform::Gesture& gesture) { hand_off(url, gesture); });
  handlers.page_started = live([this](const std::string& url) {
    navigated(url);
    page_load(url, false);
  });
  handlers.page_finished = live([this](const std::string& url) { page_load(url, true); });
  handlers.frame_loading = live([this](const std::string& url) { frame_loading(url); });
  handlers.download_requested = live([this](const std::string& url, const std::string& suggested) {
    return download_requested(url, suggested);
  });
  handlers.download_ended = live([this](const platform::DownloadEnd& end) { download_ended(end); });
  portal.set_navigation_handlers(std::move(handlers));
  frames_logger()->info("frames on the portal's pages load in the window");
}

void PortalNavigation::open_in_browser(const std::string& url) {
  const BrowserHandoff handoff = browser_handoff(url);
  if (!handoff.open) {
    portal_nav_logger()->warn("{}", handoff.line);
    return;
  }
  portal_nav_logger()->info("{}", handoff.line);
  // The opener's own failure is not the user's concern here.
  if (auto started = platform::launch_browser(url); !started) {
    portal_nav_logger()->debug("the browser did not start: {}", started.error());
  }
}

void PortalNavigation::hand_off(const std::string& url, const platform::Gesture& gesture) {
  // What the door refuses anyway uses up nothing.
  if (browser_handoff(url).open && !impl_->gate->admit(gesture)) return;
  open_in_browser(url);
}

void PortalNavigation::navigated(const std::string&) {
  LayoutState& layout = *impl_->parts.layout;
  layout.page_counter.fetch_add(1, std::memory_order_acq_rel);
  layout.companion_bar.store(CompanionBar::not_said, std::memory_order_release);
  impl_->relayout(impl_);
}

void PortalNavigation::page_load(const std::string& url, bool finished) {
  if (!impl_->loads_heard.exchange(true))
    portal_nav_logger()->info("the portal's page loads are heard");
  if (is_http_address(url)) {
    {
      std::lock_guard guard(impl_->parts.layout->layout_lock);
      impl_->parts.layout->portal_away = !is_portal_address(url, impl_->portal_host);
    }
    impl_->announce_portal_away(impl_);
  }
  if (finished) start_companion_bar_grace();
}

void PortalNavigation::frame_loading(const std::string& url) {
  if (impl_->frame_said) return;
  auto origin = web_origin(url);
  if (!origin) return;  // about:blank and the like do not use the line up
  std::string host = origin->substr(origin->find("://") + 3);
  if (const auto port = host.rfind(':'); port != std::string::npos && host.back() != ']') {
    host.resize(port);
  }
  impl_->frame_said = true;
  frames_logger()->info("a frame from {} loaded in the window (said once)", host);
}
std::optional<std::string> PortalNavigation::download_requested(const std::string& url,
                                                                const std::string& suggested) {
  const std::string origin = origin_text(url);
  if (!is_portal_download(url, impl_->portal_host)) {
    downloads_logger()->info("a download from {} goes to the browser", origin);
    hand_off(url, platform::Gesture{});
    return std::nullopt;
  }
  // Taken: a name in the folder, one WebKit is writing under its partial
  // name, or one chosen for a download still in flight.
  const auto taken = [this](const std::filesystem::path& path) {
    return impl_->downloading.count(path) != 0 || name_exists(path) ||
           name_exists(path.string() + std::string(platform::kPartialDownloadSuffix));
  };
  auto folder = platform::downloads_folder();
  // A desktop whose Downloads folder was never made, or was removed, still
  // names it: it is made as named.
  if (folder) {
    std::error_code made;
    if (std::filesystem::create_directories(*folder, made); made) {
      downloads_logger()->warn("the Downloads folder {} could not be made: {}", folder->string(),
                               made.message());
    }
  }
  auto destination =
      folder ? download_destination(*folder, suggested, taken, platform::kDownloadNameBytes)
             : Result<std::filesystem::path>(fail(folder.error()));
  if (!destination) {
    downloads_logger()->warn("a download from {} would have left the Downloads folder", origin);
    downloads_logger()->debug("the download was refused: {}", destination.error());
    return std::nullopt;
  }
  downloads_logger()->info("saving a download from {}", origin);
  impl_->downloading.insert(*destination);
  return destination->string();
}

void PortalNavigation::download_ended(const platform::DownloadEnd& end) {
  const std::string origin = origin_text(end.url);
  downloads_logger()->info("a download from {} ended, saved: {}", origin, end.saved);
  // A download refused or sent to the browser ends without a notice.
  if (end.destination.empty()) return;
  impl_->downloading.erase(end.destination);
  if (!is_portal_download(end.url, impl_->portal_host)) return;
  if (end.saved) {
    show_notification("File saved", "It is in your Downloads folder.");
    return;
  }
  const NotSaved words = not_saved(end.failure);
  downloads_logger()->warn("a download from {} was not saved: {} ({})", origin, words.why,
                           end.error);
  show_notification("File not saved", words.body);
}

void PortalNavigation::start_companion_bar_grace() {
  const std::uint64_t counter = impl_->parts.layout->page_counter.load(std::memory_order_acquire);
  auto timer =
      std::make_shared<boost::asio::steady_timer>(impl_->parts.executor, impl_->parts.grace);
  // Graces are never cancelled: a later one, or a moved counter, voids them.
  timer->async_wait([impl = impl_, timer, counter](boost::system::error_code error) {
    if (!error && impl->live) impl->grace_ended(counter);
  });
}

void PortalNavigation::grace_ended(std::uint64_t counter) {
  impl_->grace_ended(counter);
}

}  // namespace tessavon::shell
