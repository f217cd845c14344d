#pragma once

// Helpers for tests that need real ZIP archives (folders and plain files:
// testing/temp_dir.h).

#include <string>

namespace veltrisko::zip::testing {

// Writes the archive `zip_path` with python3's zipfile module. `body` is
// Python run inside `with zipfile.ZipFile(path, 'w') as z:` (each line of it
// is indented there), with these helpers at hand:
//   item(name, date_time=(2020, 1, 2, 3, 4, 6), attr=0o644 << 16, extra=b'',
//        method=zipfile.ZIP_DEFLATED) -> ZipInfo
//   ut(flags, *times) -> bytes of an extended-timestamp extra field
// After the body, `after` runs at top level, where
//   patch(name, compressed=None, uncompressed=None, crc=None)
// rewrites the sizes or CRC recorded for an item in both its headers.
// Returns true when python3 succeeded.
bool writeZipWithPython(const std::string& zip_path, const std::string& body,
                        const std::string& after = "");

// Runs a shell command; true when it exits with 0.
bool runCommand(const std::string& command);

}  // namespace veltrisko::zip::testing
