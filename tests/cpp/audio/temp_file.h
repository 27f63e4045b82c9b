// Writes a built image to a file of the system's temporary folder, for the readers that take a
// path.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace wispen::audio {

// The file's path; `file_name` keeps each test's files apart from the others'.
inline std::string write_temp(const std::vector<unsigned char>& bytes,
                              const std::string& file_name) {
  const auto path = std::filesystem::temp_directory_path() / file_name;
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return path.string();
}

}  // namespace wispen::audio
