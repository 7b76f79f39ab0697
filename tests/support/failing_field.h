// A Long field whose writes fail on demand, for the tests of records that
// are refused half way.
#pragma once

#include <cstdint>

#include "kernel/base/errors.h"
#include "kernel/fields/fixedfields.h"

namespace testsupport {

// A Long field that fails to write (301) while `fail` is set.
class FailingLong : public BF_LONG {
 public:
  using BF_LONG::BF_LONG;
  void WriteRecord(uint32_t recID) override {
    if (fail) throw xKNL_Exception(KNL_ERR_DATAFILE);
    BF_LONG::WriteRecord(recID);
  }
  bool fail = false;
};

}  // namespace testsupport
