#include "update/install.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/read_file.hpp"
#include "platform/program_swap.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

std::shared_ptr<spdlog::logger> install_logger() {
  return log::get("update::install");
}

constexpr std::string_view kStagingPrefix = ".tessavon-staging-";

constexpr const char* kMoveAdvice =
    "this copy of Tessavon cannot be replaced where it is. Install Tessavon in your home folder "
    "(~/.local/opt), open it from there, and update again.";
constexpr const char* kNotAllowed = "your computer did not let Tessavon replace itself.";

bool read_only(const std::filesystem::path& folder) {
  struct statvfs info {};
  return ::statvfs(folder.c_str(), &info) == 0 && (info.f_flag & ST_RDONLY) != 0;
}

void remove_quietly(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error)
    install_logger()->warn("{} could not be removed: {}", folder.string(), error.message());
}

}  // namespace

Result<std::filesystem::path> install_root_of(const std::filesystem::path& program) {
  const auto root = program.parent_path().parent_path();
  if (program.parent_path().filename() != "bin" || root.empty()) {
    return internal("the program does not run from the bin folder of an installed copy");
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(root / kVersionFile, error)) {
    return internal("the program's folder " + root.string() + " has no VERSION file");
  }
  return root;
}

std::optional<std::string> cannot_replace(const std::filesystem::path& root) {
  const auto parent = root.parent_path();
  if (read_only(root) || read_only(parent)) return std::string(kMoveAdvice);
  if (::access(root.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0) {
    return std::string(kMoveAdvice);
  }
  return std::nullopt;
}

std::string install_error_words(int error, std::string_view step) {
  switch (error) {
    case EROFS:
    case EXDEV:
    case EBUSY:
      return kMoveAdvice;
    case EACCES:
    case EPERM:
      return kNotAllowed;
    default:
      return fmt::format("{}: {} (os error {})", step, std::strerror(error), error);
  }
}

Result<std::filesystem::path> stage_update(const std::filesystem::path& root,
                                           std::string_view archive, std::string_view version,
                                           const UnpackLimits& limits,
                                           std::chrono::milliseconds answer_within) {
  std::string pattern = (root.parent_path() / kStagingPrefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(install_error_words(errno, "the staging folder could not be made"));
  }
  const std::filesystem::path staging = pattern;
  auto refuse = [&](std::string reason) -> Result<std::filesystem::path> {
    remove_quietly(staging);
    return fail(std::move(reason));
  };
  Status unpacked = unpack_archive(archive, staging, limits);
  if (!unpacked) return refuse(unpacked.error());
  auto written = read_whole_file(staging / kVersionFile);
  if (!written || trim_white(*written) != version) {
    return refuse(fmt::format("the archive's VERSION is not {}", version));
  }
  std::error_code error;
  if (!std::filesystem::is_regular_file(staging / "bin" / "tessavon", error)) {
    return refuse("the archive holds no bin/tessavon");
  }
  // A program that cannot run here (another processor, a missing library)
  // or is another version is found before it takes the installed one's
  // place.
  auto answer =
      platform::program_output(staging / "bin" / "tessavon", {"--version"}, answer_within);
  if (!answer) return refuse("the new version's program did not run: " + answer.error());
  if (trim_white(*answer) != version_answer(version)) {
    return refuse(fmt::format("the new version's program says it is \"{}\", not {}",
                              trim_white(*answer), version));
  }
  // The staging folder takes the installed one's place: its mode too.
  const auto mode = std::filesystem::status(root, error).permissions();
  if (!error) std::filesystem::permissions(staging, mode, error);
  return staging;
}

Status swap_in(const std::filesystem::path& root, const std::filesystem::path& staging) {
  const int error = platform::exchange_folders(staging, root);
  if (error != 0)
    return fail(install_error_words(error, "the new version could not be put in place"));
  return {};
}

std::size_t remove_leftovers(const std::filesystem::path& root) {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kStagingPrefix)) continue;
    remove_quietly(entry.path());
    ++removed;
  }
  return removed;
}

}  // namespace tessavon::update
