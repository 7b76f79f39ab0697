// The stand-in host's cast: cast members with their media ("Composite"
// blocks, "Image" bitmaps, "Text") and properties, the movie that hands them
// out, the media utilities that fill and release media descriptors, and the
// picture service. The host copies every block it is given and hands out
// blocks of its own that the receiver frees; every bitmap block that passes
// through it is watched, so that a test can show that none was left alive.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/services.h"
#include "host/values.h"

namespace host {

class CastMember;

// A member's media access. It outlives its member's removal from the cast:
// every call then fails with kMoaErrNoMember.
class MemberMedia final : public Counted<IMoaDrMediaAccess> {
 public:
  MemberMedia(class Cast* cast, CastMember* member) : Counted(IID_IMoaUnknown), cast_(cast), member_(member) {}
  MoaError GetMedia(MoaDrMediaInfo* info) override;
  MoaError SetMedia(MoaDrMediaInfo* info) override;
  MoaError GetProp(MoaMmSymbol property, MoaMmValue* out) override;

 private:
  Cast* cast_;
  CastMember* member_;
};

class CastMember final : public Counted<IMoaDrCastMem> {
 public:
  explicit CastMember(Cast* cast) : Counted(IID_IMoaUnknown), access(cast, this) {}
  MoaError GetMediaAccess(IMoaDrMediaAccess** out) override;

  // Media by label, lower case ("composite", "image", "text"): the bytes of
  // a block, of a packed bitmap or of a text without its closing zero byte.
  std::map<std::string, std::string> media;
  std::map<std::string, MoaLong> props;  // integer properties, lower-case names
  bool gone = false;                     // removed from the cast
  MemberMedia access;
};

// The cast members of the movie, by cast library and number.
class Cast {
 public:
  Cast(ValueStore* store, HandleMemory* handles) : store_(store), handles_(handles) {}
  Fault fault;  // every call of the movie, a member or its media

  // The member at (castLib, number), made empty when there is none.
  CastMember& Member(MoaLong castLib, MoaLong number);
  const CastMember* Find(MoaLong castLib, MoaLong number) const;
  // The member leaves the cast; what the plug-in holds of it stays valid
  // but answers kMoaErrNoMember.
  void Remove(MoaLong castLib, MoaLong number);

  // Reference counts of members and media accesses held by the plug-in,
  // over-releases of them, and bitmap blocks seen that are still alive.
  MoaUlong Refs() const;
  uint32_t OverReleases() const;
  size_t LiveBitmaps() const;
  // A bitmap block that passed through the host (given or handed out).
  void Watch(void* bitmap) { bitmaps_.insert(bitmap); }

  ValueStore* store() const { return store_; }
  HandleMemory* handles() const { return handles_; }

 private:
  ValueStore* store_;
  HandleMemory* handles_;
  std::map<std::pair<MoaLong, MoaLong>, std::unique_ptr<CastMember>> members_;
  std::vector<std::unique_ptr<CastMember>> removed_;
  mutable std::set<void*> bitmaps_;
};

class Movie final : public Counted<IMoaDrMovie> {
 public:
  explicit Movie(Cast* cast) : Counted(IID_IMoaUnknown), cast_(cast) {}
  MoaError GetCastMemFromRef(const MoaDrCMRef* ref, IMoaDrCastMem** out) override;

 private:
  Cast* cast_;
};

class MediaUtils final : public Counted<IMoaDrMediaUtils> {
 public:
  explicit MediaUtils(Cast* cast) : Counted(IID_IMoaDrMediaUtils), cast_(cast) {}
  Fault fault;
  MoaError ValueToCMRef(MoaMmValue v, MoaDrCMRef* out) override;
  MoaError NewMediaInfo(MoaMmSymbol label, MoaMmSymbol format, void* data, MoaDrMediaInfo* out) override;
  // Frees the descriptor's data (a host handle, or a bitmap block for
  // "winDIB") and clears it.
  MoaError ReleaseMedia(MoaDrMediaInfo* info) override;

 private:
  Cast* cast_;
};

class PictureService final : public Counted<IMoaMmPicture> {
 public:
  explicit PictureService(Cast* cast) : Counted(IID_IMoaMmPicture), cast_(cast) {}
  Fault fault;
  MoaError PictureToDIBHandle(MoaMmValue picture, MoaHandle* out) override;
  MoaError DIBHandleToPicture(MoaHandle h, MoaMmValue* out) override;

 private:
  Cast* cast_;
};

// Whether the format symbol names the bitmap format ("winDIB", any case).
bool IsBitmapFormat(const ValueStore* store, MoaMmSymbol format);

}  // namespace host
