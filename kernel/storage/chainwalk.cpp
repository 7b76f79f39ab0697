// The walk along an embedded file's chain of clusters: the clusters walked so
// far are kept (the container keeps them in step with every change of the
// chain), so that finding the cluster of a position walks the FAT only past
// the last cluster reached.
#include "kernel/base/errors.h"
#include "kernel/storage/container.h"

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
