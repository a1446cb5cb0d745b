#include "local_asr/detector.hpp"

#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

// Linked in from the build's generated assembly (.incbin of the model file).
extern "C" const unsigned char tessavon_detector_model[];
extern "C" const unsigned long long tessavon_detector_model_size;

namespace tessavon::local_asr {
namespace {

namespace fs = std::filesystem;

bool holds_carried_model(const fs::path& path) {
  auto carried = carried_detector_model();
  std::error_code ec;
  if (fs::file_size(path, ec) != carried.size() || ec) return false;
  // A file of the right size can still be damaged, and the library's loader
  // trusts what it reads: compare the bytes.
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes(carried.size());
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
  return std::memcmp(bytes.data(), carried.data(), carried.size()) == 0;
}

}  // namespace

std::span<const unsigned char> carried_detector_model() {
  return {tessavon_detector_model, static_cast<std::size_t>(tessavon_detector_model_size)};
}

Result<fs::path> place_detector_model(const fs::path& models_dir) {
  const fs::path path = models_dir / kDetectorFile;
  if (holds_carried_model(path)) return path;
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return internal(fmt::format("the models folder could not be made: {}", ec.message()));
  fs::path part = path;
  part += ".part";
  auto carried = carried_detector_model();
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(carried.data()),
              static_cast<std::streamsize>(carried.size()));
    out.close();
    if (!out) {
      fs::remove(part, ec);
      return internal(fmt::format("the voice detector could not be written: {}",
                                  fmt::format("{} could not be written", part.string())));
    }
  }
  fs::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return internal(fmt::format("the voice detector could not be written: {}", ec.message()));
  }
  return path;
}

}  // namespace tessavon::local_asr
