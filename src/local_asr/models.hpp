#pragma once
// The speech models: the table of model files, whether one is present in
// the models folder, and whether this computer can run them at all.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessavon::local_asr {

struct ModelRow {
  std::string id;
  std::string file;
  std::uint64_t size = 0;
  std::string md5;  // lowercase hexadecimal; empty when this build has none
};

struct ModelTable {
  std::vector<ModelRow> rows;  // the fast model first, then the accurate one
  std::vector<std::string> earlier_files;
};

// The product's table; the digests are release data set by the build.
const ModelTable& release_model_table();

// True when folder/file exists and its length is exactly the row's size.
bool model_file_ok(const std::filesystem::path& models_dir, const ModelRow& row);

struct PresentModels {
  std::filesystem::path fast;
  std::optional<std::filesystem::path> accurate;
};

// The fast model's path (and the accurate one's when present), or none
// when the fast model is not present.
std::optional<PresentModels> present_models(const std::filesystem::path& models_dir,
                                            const ModelTable& table = release_model_table());

// The processor features the speech library was built for that this
// computer lacks ("avx2", ...); empty when it can run the models.
std::vector<std::string> missing_cpu_features();

}  // namespace tessavon::local_asr
