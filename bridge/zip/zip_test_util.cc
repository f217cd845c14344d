/*
 * Builds test archives by composing a Python script from three parts: the fixed prelude of
 * helpers, the caller's body indented into the with-block that opens the archive for writing, and
 * the caller's top-level code. The script is written beside the archive as <zip>.py and run with
 * python3 through the shell, with the archive path as its argument. It is deleted afterwards
 * whatever the outcome.
 */
#include "bridge/zip/zip_test_util.h"

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <sstream>

#include "testing/temp_dir.h"

namespace veltrisko::zip::testing {
namespace {

// The prelude ends with the with-block header and a lone pass, so an empty body still forms a
// valid block and yields an archive with no items. In patch, the CRC sits 14 bytes into a local
// header and 16 into a central one, with the two sizes 4 and 8 bytes after it. A central entry's
// name length is at offset 28 and its name at 46.
constexpr char kPrelude[] = R"PY(
import struct, sys, zipfile
path = sys.argv[1]

def item(name, date_time=(2020, 1, 2, 3, 4, 6), attr=0o644 << 16, extra=b'',
         method=zipfile.ZIP_DEFLATED):
    zi = zipfile.ZipInfo(name, date_time)
    zi.compress_type = method
    zi.external_attr = attr
    zi.extra = extra
    return zi

def ut(flags, *times):
    return struct.pack('<HHB', 0x5455, 1 + 4 * len(times), flags) + b''.join(
        struct.pack('<i', t) for t in times)

def patch(name, compressed=None, uncompressed=None, crc=None):
    data = bytearray(open(path, 'rb').read())
    with zipfile.ZipFile(path) as z:
        zi = z.getinfo(name)
    local = zi.header_offset
    central = data.find(b'PK\x01\x02')
    while central >= 0:
        n = struct.unpack_from('<H', data, central + 28)[0]
        if bytes(data[central + 46:central + 46 + n]) == name.encode():
            break
        central = data.find(b'PK\x01\x02', central + 4)
    for at in (local + 14, central + 16):
        if crc is not None:
            struct.pack_into('<I', data, at, crc)
        if compressed is not None:
            struct.pack_into('<I', data, at + 4, compressed)
        if uncompressed is not None:
            struct.pack_into('<I', data, at + 8, uncompressed)
    open(path, 'wb').write(data)

with zipfile.ZipFile(path, 'w') as z:
    pass
)PY";

// Prefixes every line with four spaces so the body nests under the with statement; an empty body
// adds nothing.
std::string indent(const std::string& body) {
  std::istringstream in(body);
  std::string line, out;
  while (std::getline(in, line)) out += "    " + line + "\n";
  return out;
}

}  // namespace

// std::system returns -1 when no shell could be started, and a command killed by a signal fails
// WIFEXITED, so only a normal exit with status 0 counts.
bool runCommand(const std::string& command) {
  int rc = std::system(command.c_str());
  return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

bool writeZipWithPython(const std::string& zip_path, const std::string& body,
                        const std::string& after) {
  // after is appended unindented, so it runs once the with-block has closed and written the
  // archive, which patch needs in order to reread it.
  std::string script = kPrelude + indent(body) + after + "\n";
  std::string script_path = zip_path + ".py";
  writeTestFile(script_path, script);
  bool ok = runCommand("python3 '" + script_path + "' '" + zip_path + "'");
  std::filesystem::remove(script_path);
  return ok;
}

}  // namespace veltrisko::zip::testing
