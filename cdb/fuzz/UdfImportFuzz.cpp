// Feeds arbitrary bytes to the image reader's other destinations: an ISO 9660
// track imported (plain and Joliet) into a UDF and into a DVD-Video file
// system, which are then laid out and read block by block.
#include <cstddef>
#include <cstdint>

#include "cdb/Ccdb_DVDFileSystem.h"
#include "cdb/Ccdb_ImageReaders.h"
#include "cdb/Ccdb_UDFFileSystem.h"
#include "cdb/fuzz/ImportFuzz.h"

namespace {
const CDB_UDF_TIMESTAMP kStamp = {{0x0C, 0x10, 0xD9, 0x07, 1, 2, 3, 4, 5, 0, 0, 0}};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (OsWrap_SetStdoutEcho(false), true);
  (void)quiet;
  if (size > (8u << 20)) return 0;
  auto* reader = new Ccdb_MemoryDataReader(data, size);
  for (int joliet = 0; joliet < 2; ++joliet) {
    {
      Ccdb_UDFFileSystem udf(2, "VOL", &kStamp, nullptr, 1);
      ImportLayOutAndRead(udf, reader, joliet);
    }
    {
      Ccdb_DVDFileSystem dvd(2, "DVD", &kStamp, nullptr);
      ImportLayOutAndRead(dvd, reader, joliet);
    }
  }
  reader->Release();
  return 0;
}
