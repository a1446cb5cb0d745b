#pragma once
// What the recorder says to the user outside its windows, and the end of the
// program: desktop notifications, and the exit once a Quit has saved the
// recording. The program's form is `desktop_notices` (recorder/recording.hpp).

#include <optional>
#include <string>

namespace tessavon {

class Notices {
 public:
  virtual ~Notices() = default;
  // A desktop notification; a click opens `link` when there is one.
  virtual void notify(const std::string& title, const std::string& body,
                      const std::optional<std::string>& link) = 0;
  // Ends the program with `code`.
  virtual void exit_app(int code) = 0;
};

// The form without a desktop: nothing is shown and nothing ends; both say so
// in the log at debug level.
Notices& no_notices();

}  // namespace tessavon
