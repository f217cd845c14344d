#pragma once

// my_unZipToFolder: unpacks a ZIP archive into a folder of its
// own below a target folder.
//
// Called on: UI thread (as every bridge method).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/bridge_types.h"
#include "bridge/zip/zip_archive_reader.h"

namespace veltrisko::bridge {

struct UnzipMethodDeps {
  // The program's path expansion (environment variables, per-user folders),
  // applied to the target folder; the identity when empty.
  std::function<std::u16string(std::u16string_view)> expand_user_path;
  // Items that declare a larger uncompressed size are not extracted.
  int64_t max_item_size = zip::kZipDefaultMaxItemSize;
};

void registerUnzipMethods(MethodTable& table, UnzipMethodDeps deps = {});

// The work of my_unZipToFolder on UTF-8 paths, after expansion: unpacks
// `archive_path` into target_folder/<archive name without extension>/.
// Folder items are created one level each; file items are extracted where
// nothing exists yet. An item whose name would leave that folder stops the
// unpacking, and an archive named "...zip" (whose folder would be "..") is
// not unpacked. true when every item was handled.
bool unZipToFolder(const std::string& archive_path, const std::string& target_folder,
                   int64_t max_item_size = zip::kZipDefaultMaxItemSize);

// Whether an item name (with "/" separators) stays below the folder it is
// unpacked into: not absolute, no drive letter, no ".." component, no NUL.
bool isSafeZipItemName(std::string_view name);

}  // namespace veltrisko::bridge
