// HDK_IParameter: one ":N" parameter of a statement, implemented by the
// caller (texts and pictures of the host binding): the size of its data, the
// data (for a picture the bitmap's global-memory handle) and the quality
// handed to a picture field (0 for text).
#pragma once

#include <cstdint>

class HDK_IParameter {
 public:
  virtual ~HDK_IParameter() = default;
  virtual uint32_t GetSize() = 0;
  virtual void* GetData() = 0;
  virtual uint32_t GetQuality() = 0;
};
