// The update archive at its largest (64 MiB): the signature check and the
// unpacking into a staging folder, each with the process's peak memory.

#include <sys/resource.h>

#include <cstring>
#include <random>

#include <benchmark/benchmark.h>

#include "support/release.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"
#include "update/signature.hpp"
#include "update/unpack.hpp"

namespace tessavon::update {
namespace {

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

}  // namespace
}  // namespace tessavon::update
