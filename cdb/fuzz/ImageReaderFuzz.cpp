// Feeds arbitrary bytes to the image reader: import into a Rock Ridge and a
// Joliet file system, then lay the result out and read every block.
#include <cstddef>
#include <cstdint>

#include "cdb/Ccdb_ImageReaders.h"
#include "cdb/Ccdb_JolietFileSystem.h"
#include "cdb/Ccdb_RockRidgeFileSystem.h"
#include "cdb/fuzz/ImportFuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (OsWrap_SetStdoutEcho(false), true);
  (void)quiet;
  if (size > (8u << 20)) return 0;
  auto* reader = new Ccdb_MemoryDataReader(data, size);
  const uint8_t date[7] = {126, 1, 1, 0, 0, 0, 0};
  {
    Ccdb_RockRidgeFileSystem rr(1, date, 1, nullptr);
    ImportLayOutAndRead(rr, reader, 0);
  }
  {
    Ccdb_JolietFileSystem joliet(1, date, nullptr, 1);
    ImportLayOutAndRead(joliet, reader, 1);
  }
  reader->Release();
  return 0;
}
