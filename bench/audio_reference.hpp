#pragma once
// The audio benchmarks' reference: what a recording needs at the least
// without our code, two `parec | sox` pipelines, one for the session's
// default source (the microphone) and one for the default sink's monitor
// (the call), each capturing its source in 32-bit float at the source's own
// rate and channels, as the program asks for, and converting it to 16 kHz
// mono 16-bit. They run beside the measured part, so that both are counted
// over the same seconds of the same load; their CPU time is read from /proc.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "process_tree.hpp"

extern char** environ;

namespace tessavon::bench {

// The two pipelines, in a shell of their own, from construction to
// destruction.
class ParecSoxPipelines {
 public:
  ParecSoxPipelines() {
    const std::string microphone = command_output("pactl get-default-source");
    const std::string sink = command_output("pactl get-default-sink");
    if (microphone.empty() || sink.empty()) return;
    std::string script;
    for (const std::string& source : {microphone, sink + ".monitor"}) {
      const auto [rate, channels] = source_format(source);
      if (rate.empty()) return;
      script += "parec --device=" + source + " --raw --format=float32le --rate=" + rate +
                " --channels=" + channels + " --latency-msec=20 | sox -q -t raw -e floating-point" +
                " -b 32 -r " + rate + " -c " + channels +
                " - -t raw -e signed-integer -b 16 -r 16000 -c 1 - > /dev/null & ";
    }
    script += "wait";
    std::vector<std::string> args = {"bash", "-c", script};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its own process group, so that the whole pipeline ends with it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawnp(&pid_, "bash", nullptr, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
  }
  ~ParecSoxPipelines() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  ParecSoxPipelines(const ParecSoxPipelines&) = delete;
  ParecSoxPipelines& operator=(const ParecSoxPipelines&) = delete;

  bool running() const { return pid_ > 0; }
  // The CPU seconds of both pipelines so far.
  double cpu_seconds() const { return pid_ > 0 ? tree_cpu_ns(pid_) / 1e9 : 0; }

 private:
  // (rate, channels) of a source as `pactl list short sources` gives it
  // ("float32le 2ch 48000Hz"); empty when it is not listed.
  static std::pair<std::string, std::string> source_format(const std::string& source) {
    std::istringstream listed(command_output("pactl list short sources"));
    std::string line;
    while (std::getline(listed, line)) {
      std::istringstream fields(line);
      std::string index, name, module, format, channels, rate;
      fields >> index >> name >> module >> format >> channels >> rate;
      if (name != source || channels.size() < 3 || rate.size() < 3) continue;
      return {rate.substr(0, rate.size() - 2), channels.substr(0, channels.size() - 2)};
    }
    return {};
  }

  pid_t pid_ = -1;
};

}  // namespace tessavon::bench
