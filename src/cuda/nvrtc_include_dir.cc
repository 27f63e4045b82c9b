/*
 * Picks the toolkit include directory by trying environment variables and a versioned default path
 * in order of preference. Values from the environment are returned without checking that the
 * directory exists.
 */
#include "cuda/nvrtc_include_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "cuda/nvrtc_api.h"

namespace wispen::cuda_dl {
namespace {

std::optional<std::string> env_include(const char* variable) {
  const char* value = std::getenv(variable);
  // Only an unset variable is skipped; one set to an empty string yields "/include" and ends the
  // search.
  if (value == nullptr) return std::nullopt;
  return std::string(value) + "/include";
}

}  // namespace

std::string nvrtc_include_dir() {
  if (auto dir = env_include("WISPEN_CUDA_HOME")) return *dir;

  std::optional<std::string> versioned;
  const NvrtcApi* nv = nvrtc_api();
  int major = 0, minor = 0;
  if (nv != nullptr && nv->Version(&major, &minor) == 0 && major > 0) {
    char variable[48];
    // NVRTC 12.4 leads to CUDA_PATH_V12_4, then /usr/local/cuda-12.4/include.
    std::snprintf(variable, sizeof variable, "CUDA_PATH_V%d_%d", major, minor);
    if (auto dir = env_include(variable)) return *dir;
    char standard[64];
    std::snprintf(standard, sizeof standard, "/usr/local/cuda-%d.%d/include", major, minor);
    versioned = standard;
    if (std::filesystem::exists(*versioned)) return *versioned;
  }
  if (auto dir = env_include("CUDA_PATH")) return *dir;
  if (auto dir = env_include("CUDA_HOME")) return *dir;
  // Reached when the versioned directory is missing and no variable is set; it still names the
  // matching release.
  if (versioned) return *versioned;
  return "/usr/local/cuda/include";
}

}  // namespace wispen::cuda_dl
