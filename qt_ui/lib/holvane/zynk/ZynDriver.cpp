#include "qt_ui/lib/holvane/zynk/ZynDriver.h"

#include "enginehost/SharedVolumeApi.h"
#include "qt_ui/lib/holvane/EngineEntry.h"
#include "zynkapi/zynkapi.h"

namespace {

constexpr std::uint32_t kNotInitiated = ZYNK::ZYNK_ERR_NOT_INITIALIZED;

// The library's own driver.
const ZynDriverOps kLocal = {ZYNKFindFirst,  ZYNKFindNext,   ZYNKFindClose,      ZYNKGetObjInfo,  ZYNKCreateDir,
                             ZYNKRenameFile, ZYNKDeleteFile, ZYNKDeleteDir,      ZYNKOpenFile,    ZYNKCloseFile,
                             ZYNKReadFile,   ZYNKWriteFile,  ZYNKFFlush,         ZYNKSetFilePointer, ZYNKGetFileSize,
                             ZYNKGetLastError};

// The engine host's, for a CSharedVolumeBlock: its volume in place of the
// block. Without the engine library nothing is reached.
const enginehost::SharedVolumeApi* Api() { return GetSharedVolumeApi(); }
std::uint32_t VolumeOf(ZYNK::CRWBlock* block) { return static_cast<CSharedVolumeBlock*>(block)->Volume(); }

const ZynDriverOps kShared = {
    [](ZYNK::CRWBlock* block, unsigned char type, const void* mask, ZYNK::t_FileInfo* info, void** search) {
      if (search) *search = nullptr;
      return Api() ? Api()->findFirst(VolumeOf(block), type, mask, info, search) : kNotInitiated;
    },
    [](void* search, ZYNK::t_FileInfo* info) { return Api() ? Api()->findNext(search, info) : kNotInitiated; },
    [](void* search) { return Api() ? Api()->findClose(search) : kNotInitiated; },
    [](ZYNK::CRWBlock* block, unsigned char type, const void* path, ZYNK::t_FileInfo* info) {
      return Api() ? Api()->getObjInfo(VolumeOf(block), type, path, info) : kNotInitiated;
    },
    [](ZYNK::CRWBlock* block, unsigned char type, const void* path) {
      return Api() ? Api()->createDir(VolumeOf(block), type, path) : kNotInitiated;
    },
    [](ZYNK::CRWBlock* block, unsigned char type, const void* from, const void* to) {
      return Api() ? Api()->rename(VolumeOf(block), type, from, to) : kNotInitiated;
    },
    [](ZYNK::CRWBlock* block, unsigned char type, const void* path) {
      return Api() ? Api()->deleteFile(VolumeOf(block), type, path) : kNotInitiated;
    },
    [](ZYNK::CRWBlock* block, unsigned char type, const void* path) {
      return Api() ? Api()->deleteDir(VolumeOf(block), type, path) : kNotInitiated;
    },
    [](ZYNK::CRWBlock* block, unsigned char type, const void* path, const char* mode) -> void* {
      return Api() ? Api()->openFile(VolumeOf(block), type, path, mode) : nullptr;
    },
    [](void* file) { return Api() ? Api()->closeFile(file) : kNotInitiated; },
    [](void* file, void* buffer, std::uint32_t length, std::uint32_t* read) {
      return Api() ? Api()->readFile(file, buffer, length, read) : kNotInitiated;
    },
    [](void* file, const void* data, std::uint32_t length, std::uint32_t* written) {
      return Api() ? Api()->writeFile(file, data, length, written) : kNotInitiated;
    },
    [](void* file) { return Api() ? Api()->flushFile(file) : kNotInitiated; },
    [](void* file, std::uint64_t offset, std::uint32_t origin) {
      return Api() ? Api()->setFilePointer(file, offset, origin) : kNotInitiated;
    },
    [](void* file, std::uint64_t* size) { return Api() ? Api()->getFileSize(file, size) : kNotInitiated; },
    [] { return Api() ? Api()->lastError() : kNotInitiated; },
};

}  // namespace

const ZynDriverOps& ZynDriverOf(ZYNK::CRWBlock* block) {
  return dynamic_cast<CSharedVolumeBlock*>(block) ? kShared : kLocal;
}

CSharedVolumeBlock::~CSharedVolumeBlock() {
  if (const enginehost::SharedVolumeApi* api = Api()) (void)api->release(m_volume);
}

CSharedVolumeBlock* NewSharedVolumeBlock(std::uint32_t partition) {
  const enginehost::SharedVolumeApi* api = Api();
  std::uint32_t volume = 0;
  if (!api || partition == 0 || api->open(partition, &volume) != 0 || volume == 0) return nullptr;
  return new CSharedVolumeBlock(volume);
}
