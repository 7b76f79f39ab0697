// Walks the pieces of a scattered read or write: the bytes handed out or
// filled go to the pieces one after the other, as if they were one buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/platform.h"

class KNL_PieceCursor {
 public:
  KNL_PieceCursor(const plat::IoPiece* pieces, uint32_t count) : pieces_(pieces), count_(count) {}
  // The parts of the pieces that the next n bytes go to, appended.
  void Take(uint32_t n, std::vector<plat::IoPiece>* parts) {
    Walk(n, [parts](uint8_t* p, uint32_t k) { parts->push_back({p, k}); });
  }
  void Copy(const uint8_t* from, uint32_t n) {
    Walk(n, [&from](uint8_t* p, uint32_t k) {
      std::memcpy(p, from, k);
      from += k;
    });
  }
  void Zero(uint32_t n) {
    Walk(n, [](uint8_t* p, uint32_t k) { std::memset(p, 0, k); });
  }
  void Skip(uint32_t n) {
    Walk(n, [](uint8_t*, uint32_t) {});
  }

 private:
  template <typename Each>
  void Walk(uint32_t n, Each&& each) {
    while (n > 0 && index_ < count_) {
      const plat::IoPiece& piece = pieces_[index_];
      const uint32_t k = std::min(n, piece.size - used_);
      if (k) each(static_cast<uint8_t*>(piece.data) + used_, k);
      used_ += k;
      n -= k;
      if (used_ == piece.size) {
        ++index_;
        used_ = 0;
      }
    }
  }

  const plat::IoPiece* pieces_;
  uint32_t count_;
  uint32_t index_ = 0;
  uint32_t used_ = 0;
};
