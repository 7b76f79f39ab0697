// Media of cast members and the fields of a cursor's current record:
// composite media of BLOB fields (GetMedia, SetMedia), pictures (GetPicture,
// SetPicture and the picture binds of SQL statements), and cursor fields
// bound to cast members, which follow the record as the script moves and
// are read back when it adds or updates records.
//
// Ownership: every block or handle the plug-in makes it frees itself after
// the host has taken its copy; every block the host hands out is given back
// through the media utilities or freed as its kind requires.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/sql/parameter.h"
#include "holx/hdk.h"
#include "kernel/base/fieldtypes.h"
#include "kernel/storage/container.h"
#include "objects/database.h"
#include "platform/platform.h"
#include "xtra/handlers.h"
#include "xtra/objects.h"
#include "xtra/values.h"

// One cursor field bound to a cast member: the member's media access (held)
// and the field wrapper (borrowed from the cursor).
class CBindInfo {
 public:
  CBindInfo(IMoaDrMediaAccess* media, HDK_Field* field) : media(media), field(field) {}
  ~CBindInfo() {
    if (media) media->Release();
  }
  CBindInfo(const CBindInfo&) = delete;
  CBindInfo& operator=(const CBindInfo&) = delete;
  IMoaDrMediaAccess* media;
  HDK_Field* field;
};

namespace {

constexpr uint32_t kCompositeHeader = 30;
constexpr uint32_t kMaxScalarText = 70;
constexpr uint16_t kFieldQuality = 0xFFFF;  // above 100: the picture field's own quality
constexpr int32_t kDefaultQuality = 50;

enum Direction { kToMembers = 0, kToNewRecord = 1, kToRecord = 2 };

// ---------------------------------------------------------------- host pieces

template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
  T** Out() { return &p; }
  T* Take() {
    T* q = p;
    p = nullptr;
    return q;
  }
};

MoaMmSymbol Symbol(HOLX_Call& call, const char* name) {
  MoaMmSymbol s = 0;
  HOLX_Check(HOLX_Values(call)->StringToSymbol(name, &s));
  return s;
}

IMoaHandleMemory* Handles(HOLX_Call& call) { return HOLX_Need(call.Services().handles); }
IMoaDrMediaUtils* MediaUtils(HOLX_Call& call) { return HOLX_Need(call.Services().mediaUtils); }

// A host handle of the plug-in's own, freed when the scope is left.
class OwnHandle {
 public:
  OwnHandle(IMoaHandleMemory* handles, const void* bytes, uint32_t n) : handles_(handles) {
    h_ = handles->NewHandle(static_cast<MoaLong>(n));
    if (!h_) throw xKNL_Exception(KNL_ERR_NO_RAM);
    if (n == 0) return;
    void* p = handles->Lock(h_);
    if (!p) {
      handles->Free(h_);
      throw xKNL_Exception(KNL_ERR_NO_RAM);
    }
    std::memcpy(p, bytes, n);
    handles->Unlock(h_);
  }
  ~OwnHandle() { handles_->Free(h_); }
  OwnHandle(const OwnHandle&) = delete;
  OwnHandle& operator=(const OwnHandle&) = delete;
  MoaHandle Get() const { return h_; }

 private:
  IMoaHandleMemory* handles_;
  MoaHandle h_;
};

// A global-memory bitmap block of the plug-in's own, freed at scope exit.
struct OwnBitmap {
  plat::GlobalHandle h = nullptr;
  OwnBitmap() = default;
  explicit OwnBitmap(plat::GlobalHandle h) : h(h) {}
  OwnBitmap(const OwnBitmap&) = delete;
  OwnBitmap& operator=(const OwnBitmap&) = delete;
  ~OwnBitmap() {
    if (h) plat::GlobalFree(h);
  }
};

// A descriptor the host filled: its block is given back at scope exit.
class ReadMedia {
 public:
  // Reads the member's media of the label and format; a member that holds
  // none leaves Data() null.
  ReadMedia(HOLX_Call& call, IMoaDrMediaAccess* media, const char* label, const char* format)
      : utils_(MediaUtils(call)) {
    HOLX_Check(utils_->NewMediaInfo(Symbol(call, label), Symbol(call, format), nullptr, &info_));
    const MoaError err = media->GetMedia(&info_);
    if (err != kMoaErrNone) {
      Give();
      throw xHOLX_HostError(err);
    }
  }
  ~ReadMedia() { Give(); }
  ReadMedia(const ReadMedia&) = delete;
  ReadMedia& operator=(const ReadMedia&) = delete;
  void* Data() const { return info_.data; }
  // The bytes of a host handle (empty for none).
  std::string Bytes(HOLX_Call& call) const {
    if (!info_.data) return std::string();
    IMoaHandleMemory* handles = Handles(call);
    const MoaLong n = handles->GetSize(info_.data);
    if (n <= 0) return std::string();
    const void* p = handles->Lock(info_.data);
    if (!p) throw xKNL_Exception(KNL_ERR_NO_RAM);
    std::string bytes(static_cast<const char*>(p), static_cast<size_t>(n));
    handles->Unlock(info_.data);
    return bytes;
  }

 private:
  void Give() {
    if (info_.data) utils_->ReleaseMedia(&info_);
    info_.data = nullptr;
  }
  IMoaDrMediaUtils* utils_;
  MoaDrMediaInfo info_ = {0, 0, nullptr};
};

// Sets the member's media from a block of the plug-in's (the host copies it).
MoaError WriteMedia(HOLX_Call& call, IMoaDrMediaAccess* media, const char* label, const char* format, void* data) {
  MoaDrMediaInfo info = {0, 0, nullptr};
  HOLX_Check(MediaUtils(call)->NewMediaInfo(Symbol(call, label), Symbol(call, format), data, &info));
  return media->SetMedia(&info);
}

// The media access of the member a script value names: reference, the
// current movie's cast member, its media.
IMoaDrMediaAccess* MemberMedia(HOLX_Call& call, MoaMmValue member, IMoaDrMovie* movie) {
  MoaDrCMRef ref = {0, 0};
  HOLX_Check(MediaUtils(call)->ValueToCMRef(member, &ref));
  if (!movie) throw xHOLX_HostError(kMoaErrNoInterface);
  Held<IMoaDrCastMem> castMember;
  HOLX_Check(movie->GetCastMemFromRef(&ref, castMember.Out()));
  Held<IMoaDrMediaAccess> media;
  HOLX_Check(castMember.p->GetMediaAccess(media.Out()));
  return media.Take();
}

// ---------------------------------------------------------------- composite media

bool IsMediaBlob(uint8_t type) { return type == KNL_TYPE_SOUND || type == KNL_TYPE_MOVIE || type == KNL_TYPE_BLOB; }

void Swap32(uint8_t* p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}

// The BLOB data of the database are stored in the other byte order.
bool ForeignBlobs(HDK_DataBase* db) {
  ENT_DataBase* objects = db ? db->GetObjectDataBase() : nullptr;
  if (!objects) return false;
  KNL_DataFile* blobs = objects->GetBLOBContainer();
  return blobs ? blobs->IsForeign() : objects->IsByteSwapped();
}

// A composite block as stored or as given: shorter than its header it is no
// composite media (310); the header is swapped for a database of the other
// byte order.
void FixComposite(std::string* bytes, bool foreign) {
  if (bytes->size() < kCompositeHeader) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  if (foreign) HOLX_SwapCompositeHeader(reinterpret_cast<uint8_t*>(bytes->data()));
}

std::string BlobBytes(HDK_BLOB* blob) {
  std::string bytes(blob->GetDataSize(), '\0');
  if (!bytes.empty()) bytes.resize(blob->ReadData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0));
  return bytes;
}

HDK_BLOB* MediaBlob(HOLX_Call& call, HDK_Cursor* cursor) {
  HDK_Field* field = HOLX_FindFieldByConversion(call, cursor, call.Arg(1));
  if (!field) throw xKNL_Exception(KNL_ERR_FIELD);
  if (!IsMediaBlob(field->GetType())) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  return dynamic_cast<HDK_BLOB*>(field);
}

void GetMedia(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  HDK_BLOB* blob = MediaBlob(call, cursor);
  std::string bytes = BlobBytes(blob);
  Held<IMoaDrMediaAccess> media;
  media.p = MemberMedia(call, call.Arg(2), call.Work().movie);
  // An empty field gives nothing: the member stays as it is.
  if (bytes.empty()) return;
  FixComposite(&bytes, ForeignBlobs(cursor->GetDataBase()));
  OwnHandle block(Handles(call), bytes.data(), static_cast<uint32_t>(bytes.size()));
  HOLX_Check(WriteMedia(call, media.p, "Composite", "MoaHandle", block.Get()));
}

void SetMedia(HOLX_Call& call) {
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  HDK_BLOB* blob = MediaBlob(call, cursor);
  Held<IMoaDrMediaAccess> media;
  media.p = MemberMedia(call, call.Arg(2), call.Work().movie);
  ReadMedia read(call, media.p, "Composite", "MoaHandle");
  if (!read.Data()) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);  // the member holds no composite media
  std::string bytes = read.Bytes(call);
  FixComposite(&bytes, ForeignBlobs(cursor->GetDataBase()));
  blob->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
}

// ---------------------------------------------------------------- pictures

HDK_Picture* PictureField(HOLX_Call& call, int32_t missing) {
  HDK_Field* field = HOLX_FindFieldByConversion(call, HOLX_NeedCursor(call), call.Arg(1));
  if (!field) throw xKNL_Exception(missing);
  if (field->GetType() != KNL_TYPE_PICTURE) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  return dynamic_cast<HDK_Picture*>(field);
}

void GetPicture(HOLX_Call& call) {
  HDK_Picture* field = PictureField(call, KNL_ERR_WRONG_PARAMETER);
  const bool toMember = call.HasArg(2) && call.Arg(2).bits;
  Held<IMoaDrMediaAccess> media;
  if (toMember) media.p = MemberMedia(call, call.Arg(2), call.Work().movie);
  OwnBitmap dib(field->GetPictureHandle());
  // An empty field gives nothing: no result, the member unchanged.
  if (!dib.h) return;
  if (toMember) {
    HOLX_Check(WriteMedia(call, media.p, "Image", "winDIB", dib.h));
    return;
  }
  const size_t size = plat::GlobalSize(dib.h);
  const void* bytes = plat::GlobalLock(dib.h);
  OwnHandle block(Handles(call), bytes, static_cast<uint32_t>(size));
  plat::GlobalUnlock(dib.h);
  MoaMmValue picture = kMoaMmVoid;
  HOLX_Check(HOLX_Need(call.Services().picture)->DIBHandleToPicture(block.Get(), &picture));
  HOLX_SetResult(call, picture);
}

void SetPicture(HOLX_Call& call) {
  HDK_Picture* field = PictureField(call, KNL_ERR_FIELD_NOT_FOUND);
  std::unique_ptr<HDK_IParameter> picture(HOLX_NewPictureBind(call, call.Arg(2)));
  const int32_t quality = call.HasArg(3) ? HOLX_IntArg(call, 3) : static_cast<int32_t>(picture->GetQuality());
  if (quality < 0) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  // No bitmap, or one the field refuses: the field keeps its value.
  if (!picture->GetData()) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
  const uint16_t q = quality > 0xFFFF ? kFieldQuality : static_cast<uint16_t>(quality);
  if (!field->SetPictureHandle(picture->GetData(), q)) throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
}

// A picture parameter from a script value: a picture's bitmap copied into a
// block of the plug-in's, or a cast member's "Image" media with its
// "imageQuality"; any other value gives no bitmap.
class HOLX_Bind_Picture : public HDK_IParameter {
 public:
  HOLX_Bind_Picture(HOLX_Call& call, MoaMmValue value, bool release) : value_(value), release_(release) {
    values_ = HOLX_Values(call);
    try {
      Build(call);
    } catch (...) {
      Clear();
      throw;
    }
  }
  ~HOLX_Bind_Picture() override { Clear(); }
  HOLX_Bind_Picture(const HOLX_Bind_Picture&) = delete;
  HOLX_Bind_Picture& operator=(const HOLX_Bind_Picture&) = delete;
  uint32_t GetSize() override { return 0; }  // the block gives its own size
  void* GetData() override { return member_ ? member_->Data() : copy_.h; }
  uint32_t GetQuality() override { return static_cast<uint32_t>(quality_); }

 private:
  void Build(HOLX_Call& call) {
    const MoaLong type = HOLX_TypeOf(call, value_);
    if (type == kMoaMmValueTypePicture) {
      IMoaHandleMemory* handles = Handles(call);
      MoaHandle h = nullptr;
      HOLX_Check(HOLX_Need(call.Services().picture)->PictureToDIBHandle(value_, &h));
      const MoaLong size = handles->GetSize(h);
      const void* bytes = size > 0 ? handles->Lock(h) : nullptr;
      if (bytes) {
        copy_.h = plat::GlobalAlloc(plat::kGmemFixed, static_cast<size_t>(size));
        if (copy_.h) std::memcpy(plat::GlobalLock(copy_.h), bytes, static_cast<size_t>(size));
        if (copy_.h) plat::GlobalUnlock(copy_.h);
        handles->Unlock(h);
      }
      handles->Free(h);
      if (size > 0 && !copy_.h) throw xKNL_Exception(KNL_ERR_NO_RAM);
    } else if (type == kMoaMmValueTypeMemberRef) {
      HOLX_Check(HOLX_Need(call.Services().player)->GetActiveMovie(movie_.Out()));
      media_.p = MemberMedia(call, value_, movie_.p);
      member_ = std::make_unique<ReadMedia>(call, media_.p, "Image", "winDIB");
      HOLX_HeldValue q(values_);
      HOLX_Check(media_.p->GetProp(Symbol(call, "imageQuality"), q.Out()));
      MoaLong n = 0;
      HOLX_Check(values_->ValueToInteger(q.Get(), &n));
      quality_ = n;
    }
  }
  void Clear() {
    member_.reset();
    if (media_.p) media_.Take()->Release();
    if (movie_.p) movie_.Take()->Release();
    if (copy_.h) plat::GlobalFree(copy_.h);
    copy_.h = nullptr;
    if (release_ && value_.bits) values_->ValueRelease(value_);
    release_ = false;
  }

  IMoaMmValue* values_ = nullptr;
  MoaMmValue value_;
  bool release_;
  OwnBitmap copy_;
  Held<IMoaDrMovie> movie_;
  Held<IMoaDrMediaAccess> media_;
  std::unique_ptr<ReadMedia> member_;
  int32_t quality_ = kDefaultQuality;
};

// ---------------------------------------------------------------- bound fields

bool IsScalarType(uint8_t t) {
  switch (t) {
    case KNL_TYPE_BOOLEAN: case KNL_TYPE_BYTE: case KNL_TYPE_SHORT: case KNL_TYPE_USHORT:
    case KNL_TYPE_LONG: case KNL_TYPE_ULONG: case KNL_TYPE_FLOAT: case KNL_TYPE_DOUBLE:
    case KNL_TYPE_DATE: case KNL_TYPE_TIME: case KNL_TYPE_DATETIME: case KNL_TYPE_OBJECTPTR:
      return true;
    default:
      return false;
  }
}

bool IsStringType(uint8_t t) { return t == KNL_TYPE_STRING || t == KNL_TYPE_VARCHAR; }

std::string TextOf(HDK_Field* field, uint32_t max) {
  std::unique_ptr<KNL_String> text(field->GetString(max));
  return text ? std::string(text->c_str(), text->Length()) : std::string();
}

// The record's value into the member.
void FieldToMember(HOLX_Call& call, CBindInfo* b, bool foreign) {
  HDK_Field* field = b->field;
  const uint8_t type = field->GetType();
  if (type == KNL_TYPE_PICTURE) {
    OwnBitmap dib(dynamic_cast<HDK_Picture*>(field)->GetPictureHandle());
    if (dib.h) HOLX_Check(WriteMedia(call, b->media, "Image", "winDIB", dib.h));
    return;
  }
  std::string bytes;
  const char* label = "Text";
  if (IsScalarType(type)) {
    bytes = TextOf(field, kMaxScalarText) + '\0';
  } else if (IsStringType(type)) {
    bytes = TextOf(field, 0xFFFFFFFFu) + '\0';
  } else if (type == KNL_TYPE_TEXT) {
    bytes = BlobBytes(dynamic_cast<HDK_BLOB*>(field)) + '\0';
  } else if (IsMediaBlob(type)) {
    bytes = BlobBytes(dynamic_cast<HDK_BLOB*>(field));
    if (bytes.empty()) return;  // as a picture: an empty field leaves the member
    FixComposite(&bytes, foreign);
    label = "Composite";
  }
  OwnHandle block(Handles(call), bytes.data(), static_cast<uint32_t>(bytes.size()));
  HOLX_Check(WriteMedia(call, b->media, label, "moaHandle", block.Get()));
}

// The member's media into the record buffer.
void MemberToField(HOLX_Call& call, CBindInfo* b, bool foreign) {
  HDK_Field* field = b->field;
  const uint8_t type = field->GetType();
  if (type == KNL_TYPE_PICTURE) {
    ReadMedia read(call, b->media, "Image", "winDIB");
    if (read.Data() && !dynamic_cast<HDK_Picture*>(field)->SetPictureHandle(read.Data(), kFieldQuality)) {
      throw xKNL_Exception(KNL_ERR_WRONG_PARAMETER);
    }
    return;
  }
  if (IsScalarType(type) || IsStringType(type)) {
    ReadMedia read(call, b->media, "Text", "moaHandle");
    const std::string bytes = read.Bytes(call);
    const std::string text(bytes.c_str());  // up to the closing zero byte
    if (!text.empty()) field->SetString(text.c_str());
  } else if (type == KNL_TYPE_TEXT) {
    ReadMedia read(call, b->media, "Text", "moaHandle");
    const std::string bytes = read.Bytes(call);
    if (bytes.size() > 1) dynamic_cast<HDK_BLOB*>(field)->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size() - 1), 0);
  } else if (IsMediaBlob(type)) {
    ReadMedia read(call, b->media, "Composite", "moaHandle");
    if (!read.Data()) return;
    std::string bytes = read.Bytes(call);
    FixComposite(&bytes, foreign);
    dynamic_cast<HDK_BLOB*>(field)->WriteData(bytes.data(), static_cast<uint32_t>(bytes.size()), 0);
  }
}

void BindField(HOLX_Call& call) {
  HCursor_Instance* self = call.Cursor();
  HDK_Cursor* cursor = HOLX_NeedCursor(call);
  if (!self->bindings) self->bindings = new KNL_Array<CBindInfo*>(15, true);
  HDK_Field* field = HOLX_FindFieldByConversion(call, cursor, call.Arg(1));
  if (!field) return;  // a column the cursor lacks binds nothing
  Held<IMoaDrMediaAccess> media;
  media.p = MemberMedia(call, call.Arg(2), call.Work().movie);
  auto binding = std::make_unique<CBindInfo>(media.p, field);
  media.Take();
  self->bindings->Add(binding.get());
  binding.release();
}

}  // namespace

void HOLX_SwapCompositeHeader(uint8_t* block) {
  for (uint32_t offset : {8u, 12u, 18u, 22u, 26u}) Swap32(block + offset);
  std::swap(block[16], block[17]);
}

HDK_IParameter* HOLX_NewPictureBind(HOLX_Call& call, MoaMmValue value) {
  return new HOLX_Bind_Picture(call, value, false);
}

void HOLX_SyncBoundFields(HOLX_Call& call, int32_t direction) {
  HCursor_Instance* self = call.Cursor();
  if (!self->bindings || !self->cursor) return;
  const bool foreign = ForeignBlobs(self->cursor->GetDataBase());
  for (uint32_t i = 1; i <= self->bindings->Count(); ++i) {
    CBindInfo* b = self->bindings->GetAt(i);
    if (!b || !b->field) continue;
    // A failing binding stores its code; the others still follow.
    try {
      if (direction == kToMembers) {
        FieldToMember(call, b, foreign);
      } else {
        if (direction == kToNewRecord) b->field->SetNull();
        MemberToField(call, b, foreign);
      }
    } catch (...) {
      HOLX_LastError = HOLX_CodeOfCurrentException();
    }
  }
}

void HOLX_DeleteBindings(HCursor_Instance* self) noexcept {
  delete self->bindings;
  self->bindings = nullptr;
}

HOLX_Handler HOLX_MediaHandler(uint32_t selector) {
  switch (selector) {
    case 34: return {GetMedia, 0};
    case 35: return {SetMedia, 0};
    case 36: return {GetPicture, 0};
    case 37: return {SetPicture, 0};
    case 42: return {BindField, 0};
    default: return {nullptr, 0};
  }
}
