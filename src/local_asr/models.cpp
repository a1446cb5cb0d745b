#include "local_asr/models.hpp"

#include <system_error>

#ifndef TESSAVON_FAST_MODEL_MD5
#define TESSAVON_FAST_MODEL_MD5 ""
#endif
#ifndef TESSAVON_ACCURATE_MODEL_MD5
#define TESSAVON_ACCURATE_MODEL_MD5 ""
#endif

namespace tessavon::local_asr {

const ModelTable& release_model_table() {
  static const ModelTable table{
      {
          {"tessavon-2-light", "ggml-base-tessavon-2-q8_0.bin", 81'768'602,
           TESSAVON_FAST_MODEL_MD5},
          {"tessavon-6", "ggml-small-tessavon-6-q8_0.bin", 264'464'624,
           TESSAVON_ACCURATE_MODEL_MD5},
      },
      {"ggml-base-q5_1.bin", "ggml-small-q5_1.bin"},
  };
  return table;
}

bool model_file_ok(const std::filesystem::path& models_dir, const ModelRow& row) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(models_dir / row.file, ec);
  return !ec && size == row.size;
}

std::optional<PresentModels> present_models(const std::filesystem::path& models_dir,
                                            const ModelTable& table) {
  if (table.rows.empty() || !model_file_ok(models_dir, table.rows[0])) return std::nullopt;
  PresentModels present{models_dir / table.rows[0].file, std::nullopt};
  if (table.rows.size() > 1 && model_file_ok(models_dir, table.rows[1])) {
    present.accurate = models_dir / table.rows[1].file;
  }
  return present;
}

std::vector<std::string> missing_cpu_features() {
  std::vector<std::string> missing;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // One check per processor feature the speech library was compiled for
  // (made by the build from the compiler's flags for it).
#include "local_asr/cpu_baseline.inc"
#endif
  return missing;
}

}  // namespace tessavon::local_asr
