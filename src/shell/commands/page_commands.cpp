#include "shell/commands/page_commands.hpp"

#include "shell/commands/auth_commands.hpp"
#include "shell/commands/recorder_commands.hpp"

namespace tessavon::shell {

void add_page_commands(CommandBodies& bodies, PageCommandParts parts) {
  add_recorder_commands(bodies, parts.status, parts.transcript);
  add_settings_commands(bodies, parts.settings, std::move(parts.log_folder),
                        std::move(parts.settings_change));
  add_auth_commands(bodies, std::move(parts.sign_in));
  add_window_commands(bodies, parts.layout, parts.main_layout);
  add_portal_commands(bodies, std::move(parts.portal));
  add_recording_commands(bodies, std::move(parts.recording));
  add_panel_commands(bodies, std::move(parts.set_panel));
  add_resume_commands(bodies, std::move(parts.resume));
  add_update_commands(bodies, parts.status, std::move(parts.update));
  add_bar_commands(bodies, parts.bar);
  add_capture_commands(bodies, parts.capture);
}

}  // namespace tessavon::shell
