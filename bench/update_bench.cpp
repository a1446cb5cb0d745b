// The update archive at its largest (64 MiB): the signature check and the
// unpacking into a staging folder, each with the process's peak memory; the
// time, CPU time and peak memory of a process that only downloads it from
// the maker's site, checks and unpacks it, beside the same done with the
// ordinary tools (`curl`, `minisign`, `tar`), the peak memory both as the
// resident size (the program's holds the archive, mapped) and as anonymous
// memory alone; and the time from "Restart and update" to the next
// version's first log line, with the two links of the program the update
// flow's tests run (inside scripts/with-desktop).

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>

#include <benchmark/benchmark.h>

#include "base/runtime.hpp"
#include "support/eventually.hpp"
#include "support/maker_site.hpp"
#include "support/offered_update.hpp"
#include "support/release.hpp"
#include "support/run_task.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"
#include "update/signature.hpp"
#include "update/unpack.hpp"

extern char** environ;

namespace tessavon::update {
namespace {

using testing::MakerSite;

constexpr const char* kVersion = "9.9.9";

// Bytes that do not compress, so that the archive is as large as its content.
std::string noise(std::size_t size) {
  std::mt19937_64 random(7);
  std::string out(size, '\0');
  for (std::size_t i = 0; i + 8 <= size; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(out.data() + i, &word, 8);
  }
  return out;
}

// A release whose archive is just under the cap.
const std::string& large_archive() {
  static const std::string archive = [] {
    auto entries = testing::release_entries(kVersion);
    entries.push_back({"share/tessavon/large", testing::TarEntry::Kind::File,
                       noise(kArchiveLimit - (1u << 20)), 0644, "", 0});
    return testing::tar_gz(entries);
  }();
  return archive;
}

double peak_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CheckSignature64MiB(benchmark::State& state) {
  testing::TempDir dir;
  testing::Minisign keys(dir.path());
  keys.make_key("maker");
  const std::string& archive = large_archive();
  const std::string signature = keys.sign("maker", archive, trusted_comment_for(kVersion));
  const PublicKey key = read_public_key(keys.public_key("maker")).value();
  for (auto _ : state) {
    Status checked = verify_archive(key, signature, archive, trusted_comment_for(kVersion));
    if (!checked) state.SkipWithError(checked.error().c_str());
  }
  state.counters["archive_mib"] = static_cast<double>(archive.size()) / (1 << 20);
  state.counters["peak_mib"] = peak_mib();
}
BENCHMARK(BM_CheckSignature64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Unpack64MiB(benchmark::State& state) {
  testing::TempDir dir;
  const std::string& archive = large_archive();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto into = dir / std::to_string(round++);
    std::filesystem::create_directories(into);
    state.ResumeTiming();
    Status unpacked = unpack_archive(archive, into, UnpackLimits{});
    if (!unpacked) state.SkipWithError(unpacked.error().c_str());
    state.PauseTiming();
    std::filesystem::remove_all(into);
    state.ResumeTiming();
  }
  state.counters["archive_mib"] = static_cast<double>(archive.size()) / (1 << 20);
  state.counters["peak_mib"] = peak_mib();
}
BENCHMARK(BM_Unpack64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- the peak memory of download, check and unpack ----------------------

// The argument that makes this program the measured process.
constexpr const char* kDownloadCheckUnpack = "--download-check-unpack";

// A figure of /proc/<pid>/status in KiB ("VmRSS:", "VmHWM:", "RssAnon:").
long status_kib(const std::string& field, const std::string& pid = "self") {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Waits for process `pid` to end, looking at its anonymous memory every
// 2 ms meanwhile: its exit status, its CPU time (with the processes it
// waited for) and its largest anonymous memory seen, in KiB.
struct Ended {
  int status = 0;
  double cpu_s = 0;
  long anon_peak_kib = 0;
  long maxrss_kib = 0;
};
Ended wait_watching(pid_t pid) {
  Ended out;
  const std::string name = std::to_string(pid);
  for (;;) {
    rusage usage{};
    const pid_t ended = ::wait4(pid, &out.status, WNOHANG, &usage);
    if (ended == pid || ended < 0) {
      out.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      out.maxrss_kib = usage.ru_maxrss;
      if (ended < 0) out.status = -1;
      return out;
    }
    out.anon_peak_kib = std::max(out.anon_peak_kib, status_kib("RssAnon:", name));
    const timespec pause{0, 2'000'000};
    ::nanosleep(&pause, nullptr);
  }
}

// The measured process: what the updater does with an offered archive, and
// nothing else. Arguments: the archive's address, its signature, the public
// key, the tunnel to the maker's site and a folder to work in. Writes its
// memory at the start and its peak, in KiB, to "<folder>/memory".
int download_check_unpack(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string url = argv[2];
  const std::string signature = argv[3];
  const std::string public_key = argv[4];
  const std::filesystem::path folder = argv[6];
  const long at_start = status_kib("VmRSS:");
  Runtime rt(1);  // as the program runs it
  DownloadSite site;
  site.proxies = testing::tunnel_resolver(argv[5]);
  std::string error;
  auto file = testing::run_task(rt, [&]() -> asio::awaitable<std::unique_ptr<ArchiveFile>> {
    // Locals, not captures, inside the co_await (GCC 12).
    asio::thread_pool& blocking = rt.blocking();
    const DownloadSite options = site;
    std::string address = url;
    std::filesystem::path into = folder / "download";
    ProgressReport progress = [](std::optional<std::uint8_t>) {};
    auto downloaded = co_await download_archive(blocking, options, std::move(address),
                                                std::move(into), std::move(progress));
    if (!downloaded) {
      error = downloaded.error();
      co_return nullptr;
    }
    co_return std::move(downloaded.value());
  });
  rt.stop();
  Status done = file ? Status{} : Status{internal(error)};
  std::optional<std::string_view> bytes;
  if (done) {
    auto mapped = file->bytes();
    if (mapped) {
      bytes = *mapped;
    } else {
      done = internal(mapped.error());
    }
  }
  if (done) {
    auto key = read_public_key(public_key);
    done = key ? verify_archive(*key, signature, *bytes, trusted_comment_for(kVersion))
               : Status{internal(key.error())};
  }
  if (done) done = unpack_archive(*bytes, folder / "staging", UnpackLimits{});
  if (!done) {
    std::cerr << done.error() << "\n";
    return 1;
  }
  std::ofstream(folder / "memory") << at_start << " " << status_kib("VmHWM:") << "\n";
  return 0;
}

// The argument that makes this program the ordinary tools' measured process.
constexpr const char* kToolsDownloadCheckUnpack = "--tools-download-check-unpack";

// Runs `args` to its end: its peak memory and largest anonymous memory in
// KiB, none when it failed. Started from the small measured process, so
// that the peak is the tool's own and not a large parent's from before its
// exec.
std::optional<std::pair<long, long>> run_tool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  const Ended ended = wait_watching(pid);
  if (!WIFEXITED(ended.status) || WEXITSTATUS(ended.status) != 0) {
    std::cerr << args[0] << " failed\n";
    return std::nullopt;
  }
  return std::pair{ended.maxrss_kib, ended.anon_peak_kib};
}

// The same as download_check_unpack with the ordinary tools, one after the
// other: `curl` through the tunnel, `minisign` and `tar`. Writes the largest
// of their peaks and of their anonymous memory, in KiB, to "<folder>/memory"
// (0 for the start).
int tools_download_check_unpack(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::string url = argv[2];
  const std::filesystem::path folder = argv[6];
  const auto signature = decode_base64(argv[3]);
  const auto public_key = decode_base64(argv[4]);
  const char* ca = std::getenv("SSL_CERT_FILE");
  if (!signature || !public_key || ca == nullptr) return 2;
  const auto archive = folder / "download" / "archive.tar.gz";
  std::ofstream(folder / "archive.minisig") << *signature;
  std::ofstream(folder / "maker.pub") << *public_key;
  std::filesystem::create_directories(folder / "staging");
  long peak = 0;
  long anon = 0;
  for (const std::vector<std::string>& tool :
       {std::vector<std::string>{"curl", "-sS", "--fail", "--proxy", argv[5], "--cacert", ca, "-o",
                                 archive.string(), url},
        std::vector<std::string>{"minisign", "-Vq", "-p", (folder / "maker.pub").string(), "-m",
                                 archive.string(), "-x", (folder / "archive.minisig").string()},
        std::vector<std::string>{"tar", "-xzf", archive.string(), "-C",
                                 (folder / "staging").string()}}) {
    const auto kib = run_tool(tool);
    if (!kib) return 1;
    peak = std::max(peak, kib->first);
    anon = std::max(anon, kib->second);
  }
  std::ofstream(folder / "memory") << 0 << " " << peak << " " << anon << "\n";
  return 0;
}

// Runs this program as the measured process in `mode` on `folder`: its
// start and peak memory and its largest anonymous memory in KiB, its wall
// time and its CPU time (with the tools it ran); none when it failed.
struct Measured {
  long start_kib = 0;
  long peak_kib = 0;
  long anon_kib = 0;
  double seconds = 0;
  double cpu_s = 0;
};
std::optional<Measured> measure(const char* mode, const std::string& url,
                                const std::string& signature, const std::string& public_key,
                                const std::string& tunnel, const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "download");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, mode, url, signature, public_key, tunnel, folder.string()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const auto began = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    return std::nullopt;
  }
  // Its own high-water mark, not wait4's ru_maxrss: a spawned child's
  // ru_maxrss keeps the parent's memory from before its exec.
  const Ended ended = wait_watching(pid);
  if (!WIFEXITED(ended.status) || WEXITSTATUS(ended.status) != 0) return std::nullopt;
  Measured out;
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  out.cpu_s = ended.cpu_s;
  std::ifstream memory(folder / "memory");
  memory >> out.start_kib >> out.peak_kib;
  // The tools' process reports their anonymous memory; the program's is
  // watched from here.
  if (!(memory >> out.anon_kib)) out.anon_kib = ended.anon_peak_kib;
  std::filesystem::remove_all(folder);
  return out;
}

// The archive served by the stand-in maker site and handled by a process of
// its own, whose peak memory is the program's, not this benchmark's (which
// holds the archive twice: built and served). The aim: under twice the
// archive. Beside it, in turns (the first changing each round), the
// ordinary tools doing the same: the largest of their peaks and both
// sides' times.
void BM_DownloadCheckUnpackPeak64MiB(benchmark::State& state) {
  testing::test_ca();  // the measured process inherits SSL_CERT_FILE
  testing::TempDir dir;
  testing::Minisign keys(dir.path());
  keys.make_key("maker");
  const std::string& archive = large_archive();
  const std::string signature = keys.sign("maker", archive, trusted_comment_for(kVersion));
  testing::MakerSite site;
  const std::string path =
      "/download/linux/tessavon-" + std::string(kVersion) + "-linux-x86_64.tar.gz";
  standin::Reply reply;
  reply.body = archive;
  reply.headers = {{"Content-Type", "application/gzip"}};
  site.server().always("GET", path, reply);

  long at_start = 0;
  long peak = 0;
  long anon = 0;
  long tools_peak = 0;
  long tools_anon = 0;
  std::vector<double> ours_s;
  std::vector<double> tools_s;
  double ours_cpu_s = 0;
  double tools_cpu_s = 0;
  int round = 0;
  for (auto _ : state) {
    const auto folder = dir / ("run" + std::to_string(round));
    const auto tools = [&] {
      const auto measured =
          measure(kToolsDownloadCheckUnpack, MakerSite::url(path), signature,
                  keys.public_key("maker"), site.tunnel(), dir / ("tools" + std::to_string(round)));
      if (!measured) return false;
      tools_peak = std::max(tools_peak, measured->peak_kib);
      tools_anon = std::max(tools_anon, measured->anon_kib);
      tools_s.push_back(measured->seconds);
      tools_cpu_s += measured->cpu_s;
      return true;
    };
    if (round % 2 == 0 && !tools()) {
      state.SkipWithError("curl, minisign or tar failed");
      return;
    }
    const auto ours = measure(kDownloadCheckUnpack, MakerSite::url(path), signature,
                              keys.public_key("maker"), site.tunnel(), folder);
    if (!ours) {
      state.SkipWithError("the download, check or unpack failed");
      return;
    }
    state.SetIterationTime(ours->seconds);
    ours_s.push_back(ours->seconds);
    ours_cpu_s += ours->cpu_s;
    at_start = std::max(at_start, ours->start_kib);
    peak = std::max(peak, ours->peak_kib);
    anon = std::max(anon, ours->anon_kib);
    if (round % 2 == 1 && !tools()) {
      state.SkipWithError("curl, minisign or tar failed");
      return;
    }
    ++round;
  }
  const double archive_mib = static_cast<double>(archive.size()) / (1 << 20);
  state.counters["archive_mib"] = archive_mib;
  state.counters["start_mib"] = static_cast<double>(at_start) / 1024.0;
  state.counters["peak_mib"] = static_cast<double>(peak) / 1024.0;
  state.counters["peak_per_archive"] = static_cast<double>(peak) / 1024.0 / archive_mib;
  state.counters["tools_peak_mib"] = static_cast<double>(tools_peak) / 1024.0;
  state.counters["peak_ratio_to_tools"] =
      tools_peak > 0 ? static_cast<double>(peak) / static_cast<double>(tools_peak) : 0;
  state.counters["anon_mib"] = static_cast<double>(anon) / 1024.0;
  state.counters["tools_anon_mib"] = static_cast<double>(tools_anon) / 1024.0;
  state.counters["anon_ratio_to_tools"] =
      tools_anon > 0 ? static_cast<double>(anon) / static_cast<double>(tools_anon) : 0;
  const auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
  };
  state.counters["ours_s"] = median(ours_s);
  state.counters["tools_s"] = median(tools_s);
  state.counters["time_ratio_to_tools"] =
      median(tools_s) > 0 ? median(ours_s) / median(tools_s) : 0;
  state.counters["cpu_s"] = ours_cpu_s / round;
  state.counters["tools_cpu_s"] = tools_cpu_s / round;
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) state.counters["load"] = load[0];
}
// The iteration's time is the program's side alone.
BENCHMARK(BM_DownloadCheckUnpackPeak64MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(4);

// ---- "Restart and update" to the next version's first log line ----------

// The time of the first log line holding `message` at or after `from`, in
// milliseconds since the day began, and where the line ends.
std::optional<std::pair<double, std::size_t>> logged_at(const std::string& log,
                                                        const std::string& message,
                                                        std::size_t from = 0) {
  const std::size_t at = log.find(message, from);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  // "2026-12-16T01:02:03.456+0000 info ..."
  if (line + 23 > log.size() || log[line + 10] != 'T' || log[line + 19] != '.') return std::nullopt;
  const auto field = [&](std::size_t offset, std::size_t length) {
    return std::stod(log.substr(line + offset, length));
  };
  const double ms = ((field(11, 2) * 60 + field(14, 2)) * 60 + field(17, 2)) * 1000 + field(20, 3);
  return std::pair{ms, at + message.size()};
}

// An installed copy of this version offered the next, which the program
// installs as soon as it has downloaded it ("Restart and update" pressed by
// itself): from the install's first log line to the next version's
// "Tessavon <next> starting" in the same process. One run per repetition,
// each from a fresh install.
void BM_RestartAndUpdateToFirstLogLine(benchmark::State& state) {
  if (!testing::in_desktop_session()) {
    state.SkipWithError("needs scripts/with-desktop");
    return;
  }
  for (auto _ : state) {
    testing::OfferedUpdate offered;
    if (!offered.packed) {
      state.SkipWithError("the next version could not be packed");
      return;
    }
    const pid_t pid = offered.session->start_program(offered.program(), {}, "out.txt");
    const std::string installing = "installing Tessavon " + offered.next + ": ";
    const std::string starting = "Tessavon " + offered.next + " starting";
    std::optional<double> took;
    const bool seen = testing::eventually(
        [&] {
          const std::string log = offered.session->output("out.txt");
          const auto pressed = logged_at(log, installing);
          if (!pressed) return false;
          const auto started = logged_at(log, starting, pressed->second);
          if (!started) return false;
          took = started->first - pressed->first;
          if (*took < 0) *took += 24 * 3600 * 1000;  // past midnight
          return true;
        },
        std::chrono::seconds(240), "the next version's first log line");
    ::kill(pid, SIGTERM);
    if (!offered.session->wait_exit(pid, std::chrono::seconds(60))) ::kill(pid, SIGKILL);
    if (!seen || !took) {
      state.SkipWithError("the next version did not start");
      return;
    }
    state.SetIterationTime(*took / 1000.0);
  }
}
BENCHMARK(BM_RestartAndUpdateToFirstLogLine)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace tessavon::update

// This program is also the measured process of the download's peak memory.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], tessavon::update::kDownloadCheckUnpack) == 0) {
    return tessavon::update::download_check_unpack(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], tessavon::update::kToolsDownloadCheckUnpack) == 0) {
    return tessavon::update::tools_download_check_unpack(argc, argv);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
