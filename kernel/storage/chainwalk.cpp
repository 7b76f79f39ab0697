// The walk along an embedded file's chain of clusters: the clusters walked so
// far are kept (the container keeps them in step with every change of the
// chain), so that finding the cluster of a position walks the FAT only past
// the last cluster reached; and the raw reads and writes along the chain.
#include <algorithm>

#include "kernel/base/errors.h"
#include "kernel/storage/container.h"
#include "kernel/storage/pieces.h"

uint32_t KNL_EmbededFile::ClusterOf(uint32_t k) {
  KNL_DataFile& host = Host();
  if (k == 0 || entry_.firstCluster == 0) ThrowKernelError(KNL_ERR_ASSERT);
  if (chain_.empty() || chain_.front() != entry_.firstCluster) {
    if (!host.IsChainCluster(entry_.firstCluster)) ThrowError(KNL_ERR_DATAFILE);
    chain_.assign(1, entry_.firstCluster);
  }
  if (k <= chain_.size()) return chain_[k - 1];
  uint32_t c = chain_.back();
  while (chain_.size() < k) {
    uint32_t next = host.GetFAT(c);
    if (next == KNL_FAT_END) ThrowKernelError(KNL_ERR_ASSERT);
    // Free, a FAT cluster or one beyond the container: not a chain.
    if (!host.IsChainCluster(next)) ThrowError(KNL_ERR_DATAFILE);
    c = next;
    chain_.push_back(c);
  }
  return c;
}

uint32_t KNL_EmbededFile::RunAt(uint64_t p, uint32_t n, bool write, uint64_t* at) {
  KNL_DataFile& host = Host();
  uint32_t s = host.GetClusterSize();
  uint64_t k = p / s + 1;
  if (k > 0xFFFFFFFFu) ThrowError(KNL_ERR_DATAFILE);
  uint32_t offset = static_cast<uint32_t>(p % s);
  uint32_t piece = std::min(n, s - offset);
  uint32_t cluster;
  try {
    cluster = ClusterOf(static_cast<uint32_t>(k));
  } catch (const xKNL_Exception& e) {
    // A chain that ends before the bytes asked for.
    if (!write && e.GetCode() == KNL_ERR_ASSERT) ThrowError(KNL_ERR_DATAFILE);
    throw;
  }
  // Clusters that follow each other in the container are read or written
  // in one piece. A lookup that fails ends the run: the next round meets
  // the failure after the bytes before it are done.
  for (uint32_t next = cluster; piece < n && k < 0xFFFFFFFFu; ++k) {
    try {
      if (ClusterOf(static_cast<uint32_t>(k + 1)) != ++next) break;
    } catch (...) {
      break;
    }
    piece += std::min(n - piece, s);
  }
  *at = host.ClusterPosition(cluster) + offset;
  return piece;
}

void KNL_EmbededFile::RawPieces(uint8_t* buffer, uint64_t position, uint32_t n, bool write) {
  KNL_DataFile& host = Host();
  if (write) NoteDiskWrite(position, n);
  uint32_t done = 0;
  while (done < n) {
    uint64_t at = 0;
    uint32_t piece = RunAt(position + done, n - done, write, &at);
    if (write) {
      if (host.KNL_FileWin::WriteRaw(buffer + done, at, piece) != piece) ThrowKernelError(KNL_ERR_ASSERT);
    } else if (host.KNL_FileWin::ReadRaw(buffer + done, at, piece) != piece) {
      ThrowError(KNL_ERR_DATAFILE);  // the container is cut short
    }
    done += piece;
  }
}

uint64_t KNL_EmbededFile::ReadRawPieces(const plat::IoPiece* pieces, uint32_t count, uint64_t position) {
  RequireOpen();
  KNL_DataFile& host = Host();
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += pieces[i].size;
  if (total > 0xFFFFFFFFu) ThrowKernelError(KNL_ERR_WRONG_PARAMETER);
  const uint32_t n = static_cast<uint32_t>(total);
  // Each run of clusters that follow each other in the container is one
  // read, into the parts of the pieces that it covers.
  std::vector<plat::IoPiece> run;
  KNL_PieceCursor cursor(pieces, count);
  for (uint32_t done = 0; done < n;) {
    uint64_t at = 0;
    const uint32_t piece = RunAt(position + done, n - done, false, &at);
    run.clear();
    cursor.Take(piece, &run);
    if (host.KNL_FileWin::ReadRawPieces(run.data(), static_cast<uint32_t>(run.size()), at) != piece) {
      ThrowError(KNL_ERR_DATAFILE);  // the container is cut short
    }
    done += piece;
  }
  return n;
}
