#include "host/media.h"

#include <cctype>
#include <cstring>

#include "platform/platform.h"

namespace host {

namespace {

std::string NameOf(const ValueStore* store, MoaMmSymbol s) {
  const std::string* name = store->SymbolName(s);
  return name ? Lower(*name) : std::string();
}

// The labels a member holds and the format each travels in.
bool KnownMedia(const std::string& label, const std::string& format) {
  if (label == "image") return format == "windib";
  return (label == "composite" || label == "text") && format == "moahandle";
}

#define CAST_TICK()                                        \
  do {                                                     \
    if (MoaError err_ = cast_->fault.Tick()) return err_; \
  } while (0)

}  // namespace

bool IsBitmapFormat(const ValueStore* store, MoaMmSymbol format) { return NameOf(store, format) == "windib"; }

// ---------------------------------------------------------------- the cast

CastMember& Cast::Member(MoaLong castLib, MoaLong number) {
  auto& slot = members_[{castLib, number}];
  if (!slot) {
    slot = std::make_unique<CastMember>(this);
    slot->props["imagequality"] = 50;  // the quality a new member has
  }
  return *slot;
}

const CastMember* Cast::Find(MoaLong castLib, MoaLong number) const {
  auto it = members_.find({castLib, number});
  return it == members_.end() ? nullptr : it->second.get();
}

void Cast::Remove(MoaLong castLib, MoaLong number) {
  auto it = members_.find({castLib, number});
  if (it == members_.end()) return;
  it->second->gone = true;
  removed_.push_back(std::move(it->second));
  members_.erase(it);
}

MoaUlong Cast::Refs() const {
  MoaUlong n = 0;
  for (const auto& [at, m] : members_) n += m->refs() + m->access.refs();
  for (const auto& m : removed_) n += m->refs() + m->access.refs();
  return n;
}

uint32_t Cast::OverReleases() const {
  uint32_t n = 0;
  for (const auto& [at, m] : members_) n += m->overReleases() + m->access.overReleases();
  for (const auto& m : removed_) n += m->overReleases() + m->access.overReleases();
  return n;
}

size_t Cast::LiveBitmaps() const {
  for (auto it = bitmaps_.begin(); it != bitmaps_.end();) {
    it = plat::IsGlobalHandle(*it) ? std::next(it) : bitmaps_.erase(it);
  }
  return bitmaps_.size();
}

// ---------------------------------------------------------------- movie and members

MoaError Movie::GetCastMemFromRef(const MoaDrCMRef* ref, IMoaDrCastMem** out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  CAST_TICK();
  if (!ref) return kMoaErrBadArgument;
  CastMember* member = const_cast<CastMember*>(cast_->Find(ref->castLib, ref->member));
  if (!member) return kMoaErrNoMember;
  member->AddRef();
  *out = member;
  return kMoaErrNone;
}

MoaError CastMember::GetMediaAccess(IMoaDrMediaAccess** out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  if (gone) return kMoaErrNoMember;
  access.AddRef();
  *out = &access;
  return kMoaErrNone;
}

MoaError MemberMedia::GetMedia(MoaDrMediaInfo* info) {
  CAST_TICK();
  if (!info) return kMoaErrBadArgument;
  info->data = nullptr;
  if (member_->gone) return kMoaErrNoMember;
  const std::string label = NameOf(cast_->store(), info->label);
  if (!KnownMedia(label, NameOf(cast_->store(), info->format))) return kMoaErrBadArgument;
  auto it = member_->media.find(label);
  // A member without media of the label answers none (a null block).
  if (it == member_->media.end()) return kMoaErrNone;
  if (label == "image") {
    plat::GlobalHandle block = plat::GlobalAlloc(plat::kGmemFixed, it->second.size());
    if (!block) return kMoaErrOutOfMem;
    std::memcpy(plat::GlobalLock(block), it->second.data(), it->second.size());
    plat::GlobalUnlock(block);
    cast_->Watch(block);
    info->data = block;
  } else {
    // Texts travel with their closing zero byte.
    info->data = cast_->handles()->Make(label == "text" ? it->second + '\0' : it->second);
  }
  return kMoaErrNone;
}

MoaError MemberMedia::SetMedia(MoaDrMediaInfo* info) {
  CAST_TICK();
  if (!info) return kMoaErrBadArgument;
  if (member_->gone) return kMoaErrNoMember;
  const std::string label = NameOf(cast_->store(), info->label);
  if (!KnownMedia(label, NameOf(cast_->store(), info->format))) return kMoaErrBadArgument;
  std::string bytes;
  if (label == "image") {
    if (!plat::IsGlobalHandle(info->data)) return kMoaErrBadHandle;
    cast_->Watch(info->data);
    const size_t size = plat::GlobalSize(info->data);
    const void* p = plat::GlobalLock(info->data);
    bytes.assign(static_cast<const char*>(p), size);
    plat::GlobalUnlock(info->data);
  } else {
    if (!cast_->handles()->IsLive(info->data)) return kMoaErrBadHandle;
    bytes = cast_->handles()->BytesOf(info->data);
    if (label == "text") bytes.resize(std::strlen(bytes.c_str()));
  }
  // The member becomes a member of that one kind of media; the host keeps
  // its own copy.
  member_->media.clear();
  member_->media[label] = std::move(bytes);
  return kMoaErrNone;
}

MoaError MemberMedia::GetProp(MoaMmSymbol property, MoaMmValue* out) {
  if (!out) return kMoaErrBadArgument;
  *out = kMoaMmVoid;
  CAST_TICK();
  if (member_->gone) return kMoaErrNoMember;
  auto it = member_->props.find(NameOf(cast_->store(), property));
  if (it == member_->props.end()) return kMoaErrBadArgument;
  *out = cast_->store()->Int(it->second);
  return kMoaErrNone;
}

// ---------------------------------------------------------------- media utilities

#undef CAST_TICK
#define SERVICE_TICK()                                \
  do {                                                \
    if (MoaError err_ = fault.Tick()) return err_;   \
  } while (0)

MoaError MediaUtils::ValueToCMRef(MoaMmValue v, MoaDrCMRef* out) {
  if (!out) return kMoaErrBadArgument;
  *out = {0, 0};
  SERVICE_TICK();
  const ValueStore::Value* value = cast_->store()->Find(v);
  if (!value || value->type != kMoaMmValueTypeMemberRef) return kMoaErrBadArgument;
  *out = value->member;
  return kMoaErrNone;
}

MoaError MediaUtils::NewMediaInfo(MoaMmSymbol label, MoaMmSymbol format, void* data, MoaDrMediaInfo* out) {
  if (!out) return kMoaErrBadArgument;
  SERVICE_TICK();
  *out = MoaDrMediaInfo{label, format, data};
  return kMoaErrNone;
}

MoaError MediaUtils::ReleaseMedia(MoaDrMediaInfo* info) {
  // Releasing never fails on purpose: a failure here could only leak.
  if (!info) return kMoaErrBadArgument;
  void* data = info->data;
  info->data = nullptr;
  if (!data) return kMoaErrNone;
  if (IsBitmapFormat(cast_->store(), info->format)) {
    if (!plat::IsGlobalHandle(data)) return kMoaErrBadHandle;
    plat::GlobalFree(data);
    return kMoaErrNone;
  }
  return cast_->handles()->Drop(data) ? kMoaErrNone : kMoaErrBadHandle;
}

// ---------------------------------------------------------------- pictures

MoaError PictureService::PictureToDIBHandle(MoaMmValue picture, MoaHandle* out) {
  if (!out) return kMoaErrBadArgument;
  *out = nullptr;
  SERVICE_TICK();
  const ValueStore::Value* value = cast_->store()->Find(picture);
  if (!value || value->type != kMoaMmValueTypePicture) return kMoaErrBadArgument;
  *out = cast_->handles()->Make(value->bytes);
  return kMoaErrNone;
}

MoaError PictureService::DIBHandleToPicture(MoaHandle h, MoaMmValue* out) {
  if (!out) return kMoaErrBadArgument;
  *out = kMoaMmVoid;
  SERVICE_TICK();
  if (!cast_->handles()->IsLive(h)) return kMoaErrBadHandle;
  *out = cast_->store()->Picture(cast_->handles()->BytesOf(h));
  return kMoaErrNone;
}

}  // namespace host
