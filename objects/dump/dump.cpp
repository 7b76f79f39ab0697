#include "objects/dump/dump.h"

#include "kernel/base/errors.h"
#include "kernel/storage/file.h"

ENT_Dump::ENT_Dump(const char* path) {
  if (!path) return;
  file_ = std::make_unique<KNL_FileWin>(path);
  file_->Create();
  file_->Open();
}

ENT_Dump::~ENT_Dump() {
  if (!file_) return;
  try {
    Flush();  // what is left of the text
  } catch (...) {
  }
  try {
    while (file_->IsOpen()) file_->Close();
  } catch (...) {
    // A destructor passes nothing on; Finish reports the write failures.
  }
}

void ENT_Dump::Finish() {
  Flush();
  if (!file_) return;
  while (file_->IsOpen()) file_->Close();
}

std::unique_ptr<ENT_Dump> ENT_Dump::Create(const char* path, int32_t kind) {
  switch (kind) {
    case ENT_DUMP_SQL: return std::make_unique<ENT_DumpSQL>(path);
    case ENT_DUMP_XML: return std::make_unique<ENT_DumpXML>(path);
    default: return nullptr;
  }
}

void ENT_Dump::Flush() {
  if (file_ && text_.Length()) file_->Write(text_.c_str(), text_.Length());
  text_.Truncate(0);
}

void ENT_PassOnFileFailure(const xKNL_Exception& e) {
  const int32_t code = e.GetCode();
  if (code == KNL_ERR_SHORT_READ || (code > 0 && code < KNL_ERR_INTERNAL && code != KNL_ERR_CHAIN_ENDED) ||
      code >= 1000) {
    throw;
  }
}
