// Delimited import of arbitrary bytes: the reader splits any file into
// records without crashing, hanging or reading outside its buffer, every
// record moves the position on, and the values of each record, written out
// again as a line and read back, are the same values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/storage/cache.h"
#include "kernel/base/errors.h"
#include "kernel/storage/file.h"
#include "kernel/tasks/textio.h"

namespace {

// A file whose bytes live in memory.
class MemoryFile : public KNL_File {
 public:
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) { length_ = bytes_.size(); }
  void Open() override { ++openCount_; }
  void Close() override {
    if (openCount_ > 0) --openCount_;
  }
  uint32_t ReadRaw(void* buffer, uint64_t position, uint32_t n) override {
    if (position >= bytes_.size()) return 0;
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, bytes_.size() - position));
    std::memcpy(buffer, bytes_.data() + position, k);
    return k;
  }
  uint32_t WriteRaw(const void*, uint64_t, uint32_t) override { std::abort(); }
  void SetLength(uint64_t n) override { length_ = n; }
  uint64_t GetLength() override { return length_; }

 private:
  std::vector<uint8_t> bytes_;
};

std::vector<std::string> ReadValues(KNL_DelimitedReader& reader) {
  std::vector<std::string> values;
  for (uint32_t i = 1; i <= reader.GetValueCount(); ++i) {
    values.emplace_back(reader.GetValue(i), reader.GetValueLength(i));
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = KNL_Cache::Init(1u << 20) != 0;
  if (!ready || size < 1) return 0;
  // First byte: the delimiters and the buffer size; the rest is the file.
  static const char kFields[4] = {',', '\t', ';', ','};
  static const char kLines[4] = {'\r', '\n', '\r', '|'};
  const char field = kFields[data[0] & 3];
  const char line = kLines[(data[0] >> 2) & 3];
  const uint32_t buffer = (data[0] & 0x80) ? 2 + ((data[0] >> 4) & 7) : KNL_IMPORT_BUFFER_SIZE;
  MemoryFile file(std::vector<uint8_t>(data + 1, data + size));
  file.Open();
  KNL_DelimitedReader reader(&file, field, line, buffer);
  uint64_t before = reader.GetPosition();
  while (reader.ReadRecord()) {
    if (reader.GetPosition() <= before || reader.GetPosition() > file.GetLength()) std::abort();
    before = reader.GetPosition();
    std::vector<std::string> values = ReadValues(reader);
    if (values.empty()) std::abort();
    // Written as a quoted line and read back, the values stay the same (a
    // written value holds no vertical tab any more: the reader turned them).
    KNL_DelimitedLine out(',', line);
    for (const std::string& v : values) out.AddValue(v.data(), static_cast<uint32_t>(v.size()));
    out.End();
    MemoryFile again(std::vector<uint8_t>(out.Data(), out.Data() + out.Size()));
    again.Open();
    KNL_DelimitedReader check(&again, ',', line, buffer);
    if (!check.ReadRecord() || ReadValues(check) != values || check.GetPosition() != out.Size()) std::abort();
    again.Close();
  }
  if (reader.GetPosition() != file.GetLength()) std::abort();
  file.Close();
  return 0;
}
