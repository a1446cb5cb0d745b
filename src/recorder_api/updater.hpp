#pragma once
// The self-update as the rest of the program sees it: the updater facility
// and its background check for the start-up, and for the recorder the steps
// it may take once it has decided that now is the time (download, install,
// the download page). The recorder decides when; the updater does the work
// and reports back through the recorder's commands (`UpdateProgress`,
// `UpdateFailed`).

#include <optional>
#include <string>

#include "base/result.hpp"

namespace tessavon {

class Updater {
 public:
  virtual ~Updater() = default;

  // ---- the start-up ------------------------------------------------------------
  // Adds the updater facility: none when this build has no updater, else
  // whether it could be added.
  virtual std::optional<Status> add() = 0;
  // Starts the background update check.
  virtual void start_check() = 0;

  // ---- the recorder ------------------------------------------------------------
  // Whether this build downloads an update itself; when not (it carries no
  // maker's key, or its updater could not be added), Download goes the
  // website's way: the download page opens or is offered.
  virtual bool downloads_in_app() = 0;
  // Download pressed for the offered version: a download already held comes
  // back as ready, otherwise the download starts (once); its states come
  // back as `UpdateProgress`. While a recording runs it does nothing.
  virtual void download_pressed() = 0;
  // Installs the downloaded `version` and starts the program again, in the
  // tray when `after_call`, else with its window. Returns at once: an error
  // is the reason the install could not begin (nothing is downloaded); a
  // failure of the install itself comes back later as `UpdateFailed`.
  virtual Status install_waiting_update(const std::string& version, bool after_call) = 0;
  // Opens `url` in the browser when it is the maker's download page; any
  // other address is refused.
  virtual Status open_download_page(const std::string& url) = 0;
  // The version whose in-app download failed and whose download page was
  // opened instead; none until that happens.
  virtual std::optional<std::string> page_opened_version() = 0;
  // None when the running copy can be replaced where it is installed; else
  // the sentence that tells the user why not (its folder is not writable)
  // and what to do.
  virtual std::optional<std::string> install_location_not_writable() = 0;
};

// One shared updater that does nothing, for a part that is given none:
// nothing is checked or downloaded, an install finds no download, and no
// page opens.
Updater& no_updater();

}  // namespace tessavon
