// Field descriptions of the old structure stream from arbitrary bytes, in
// both byte orders and at the format versions that read them differently:
// each description gives a field or an engine error, never a crash. A field
// that is read writes a description that reads back to the same field.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kernel/storage/cache.h"
#include "kernel/storage/container.h"
#include "kernel/storage/database.h"
#include "kernel/base/errors.h"
#include "kernel/fields/field.h"
#include "kernel/fields/fixedfields.h"
#include "kernel/base/strings.h"
#include "platform/platform.h"

namespace {

KNL_DataFile* Container(bool big) {
  static KNL_DataFile* containers[2] = {nullptr, nullptr};
  KNL_DataFile*& container = containers[big ? 1 : 0];
  if (!container) {
    KNL_Cache::Init(4u << 20);
    std::string path = plat::GetTempPath() + "holx-fuzz-field-" + std::to_string(getpid()) + (big ? "b" : "l") + ".dat";
    container = new KNL_DataFile(path.c_str());
    container->Create(1024, 4, big ? 1 : 2);
    container->Open();
    // The open container stays usable through its handle; nothing is left behind.
    ::unlink(path.c_str());
  }
  return container;
}

void ReadAll(KNL_DataFile* host, const uint8_t* data, size_t size, uint16_t version) {
  KNL_FileStream stream(host, 3, 3);
  stream.Create();
  stream.Open();
  stream.SetLength(0);
  if (size) stream.WriteAt(0, data, static_cast<uint32_t>(size));
  stream.SetPosition(0);
  KNL_SetOpeningFormatVersion(version);
  for (int i = 0; i < 16 && stream.GetPosition() < stream.GetLength(); ++i) {
    std::unique_ptr<KNL_BaseField> field;
    try {
      field.reset(KNL_BaseField::CreateFieldFromStream(&stream));
    } catch (const xKNL_Exception&) {
      break;
    }
    // Written and read again, the description gives the same field.
    KNL_FileStream copy(host, 4, 4);
    copy.Create();
    copy.Open();
    copy.SetLength(0);
    field->WriteDescription(&copy);
    copy.SetPosition(0);
    std::unique_ptr<KNL_BaseField> again(KNL_BaseField::CreateFieldFromStream(&copy));
    if (again->GetType() != field->GetType() || again->GetFlags() != field->GetFlags() ||
        again->GetName() != field->GetName()) {
      __builtin_trap();
    }
    copy.Close();
  }
  KNL_SetOpeningFormatVersion(KNL_FORMAT_400);
  stream.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const bool big = size > 0 && (data[0] & 1);
  const uint16_t version = size > 0 && (data[0] & 2) ? 383 : 390;
  if (size) {
    ++data;
    --size;
  }
  ReadAll(Container(big), data, size, version);
  return 0;
}
