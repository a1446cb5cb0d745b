#pragma once
// The bodies of every page command, registered subject by subject: the one
// place the program joins them to the table (and the table's test checks
// which rows are still without one).

#include "base/guarded.hpp"
#include "base/kept_file.hpp"
#include "recorder_api/snapshot.hpp"
#include "service/live.hpp"
#include "service/token_store.hpp"
#include "shell/commands/auth_commands.hpp"
#include "shell/commands/bar_commands.hpp"
#include "shell/commands/capture_commands.hpp"
#include "shell/commands/command_table.hpp"
#include "shell/commands/recorder_commands.hpp"
#include "shell/commands/resume_commands.hpp"
#include "shell/commands/settings_commands.hpp"
#include "shell/commands/update_commands.hpp"
#include "shell/commands/window_commands.hpp"
#include "state/settings.hpp"

namespace tessavon::shell {

// What the subjects' bodies reach, each subject taking its own; every
// reference outlives the bodies.
struct PageCommandParts {
  StatusBlock& status;
  // The live transcript the pages are shown; none: an empty transcript.
  LiveShared* transcript;
  const KeptFile<Settings>& settings;
  LogFolderOpener log_folder;
  SignInParts sign_in;
  LayoutState& layout;
  MainLayout& main_layout;
  PortalCommandParts portal;
  ResumeCommandParts resume;
  RecordingCommandParts recording;
  PanelOpener set_panel;
  UpdateCommandParts update = {};
  // What changing the settings and the Settings tab's questions reach.
  SettingsChangeParts settings_change = {};
  BarCommandParts bar = {};
  // Window "capture"'s moment; none: no moment ever waits.
  CaptureDesk* capture = nullptr;
};

void add_page_commands(CommandBodies& bodies, PageCommandParts parts);

}  // namespace tessavon::shell
