#pragma once

// Zip archives of hand-made songs for the archive tests of this folder.

#include "common/Types.h"

#include <zip.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace VGM::test {

inline bool writeZip(const tvgstring& path,
                     const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries) {
  zipFile zip = zipOpen(path.c_str(), 0);
  if (zip == nullptr) return false;
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    if (zipOpenNewFileInZip(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                            6) != ZIP_OK)
      return false;
    zipWriteInFileInZip(zip, bytes.data(), unsigned(bytes.size()));
    zipCloseFileInZip(zip);
  }
  return zipClose(zip, nullptr) == ZIP_OK;
}

}  // namespace VGM::test
