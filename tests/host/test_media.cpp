// The stand-in host's cast as the plug-in sees it: members from the movie,
// their media accesses, media descriptors in and out (the host copies what
// it is given, and what it hands out is the receiver's), pictures, members
// removed from the cast, faults, and the accounting of all of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host.h"
#include "platform/platform.h"

namespace {

class HostMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    void* out = nullptr;
    ASSERT_EQ(kMoaErrNone, h.QueryInterface(&IID_IMoaDrMediaUtils, &out));
    utils = static_cast<IMoaDrMediaUtils*>(out);
    ASSERT_EQ(kMoaErrNone, h.QueryInterface(&IID_IMoaMmPicture, &out));
    pictures = static_cast<IMoaMmPicture*>(out);
    ASSERT_EQ(kMoaErrNone, h.QueryInterface(&IID_IMoaDrPlayer, &out));
    player = static_cast<IMoaDrPlayer*>(out);
  }
  void TearDown() override {
    utils->Release();
    pictures->Release();
    player->Release();
    for (MoaMmValue v : held) h.values.Release(v);
    EXPECT_EQ("", h.Leaks(host::Counts{}));
  }
  MoaMmValue Hold(MoaMmValue v) {
    held.push_back(v);
    return v;
  }
  // The media access of the member that the value refers to, as the plug-in
  // reaches it: value, reference, movie, member, access. The caller releases.
  IMoaDrMediaAccess* Access(MoaMmValue memberValue, MoaError* err = nullptr) {
    MoaDrCMRef ref{};
    IMoaDrMovie* movie = nullptr;
    IMoaDrCastMem* member = nullptr;
    IMoaDrMediaAccess* access = nullptr;
    MoaError e = utils->ValueToCMRef(memberValue, &ref);
    if (!e) e = player->GetActiveMovie(&movie);
    if (!e) e = movie->GetCastMemFromRef(&ref, &member);
    if (!e) e = member->GetMediaAccess(&access);
    if (member) member->Release();
    if (movie) movie->Release();
    if (err) *err = e;
    return access;
  }
  MoaDrMediaInfo Info(const char* label, const char* format, void* data = nullptr) {
    MoaDrMediaInfo info{};
    EXPECT_EQ(kMoaErrNone, utils->NewMediaInfo(h.values.Intern(label), h.values.Intern(format), data, &info));
    return info;
  }

  host::Host h;
  IMoaDrMediaUtils* utils = nullptr;
  IMoaMmPicture* pictures = nullptr;
  IMoaDrPlayer* player = nullptr;
  std::vector<MoaMmValue> held;
};

TEST_F(HostMedia, MembersTakeCopiesOfTheirMediaAndHandOutBlocksOfTheReceiver) {
  h.cast.Member(1, 3);
  IMoaDrMediaAccess* access = Access(Hold(h.values.MemberRef(1, 3)));
  ASSERT_NE(nullptr, access);

  // Composite and text blocks travel in host handles, the text with its
  // closing zero byte.
  const struct {
    const char* label;
    const char* format;
    const char* key;
    std::string given, stored, handedOut;
  } cases[] = {
      {"Composite", "MoaHandle", "composite", std::string("\0\1\2\3", 4), std::string("\0\1\2\3", 4),
       std::string("\0\1\2\3", 4)},
      {"Text", "moaHandle", "text", std::string("abc\0", 4), "abc", std::string("abc\0", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MoaHandle mine = h.handles.Make(c.given);
    MoaDrMediaInfo info = Info(c.label, c.format, mine);
    ASSERT_EQ(kMoaErrNone, access->SetMedia(&info));
    EXPECT_EQ(kMoaErrNone, h.handles.Free(mine));  // the host kept a copy
    EXPECT_EQ(c.stored, h.cast.Find(1, 3)->media.at(c.key));
    MoaDrMediaInfo out = Info(c.label, c.format);
    ASSERT_EQ(kMoaErrNone, access->GetMedia(&out));
    EXPECT_EQ(c.handedOut, h.handles.BytesOf(out.data));
    EXPECT_EQ(kMoaErrNone, utils->ReleaseMedia(&out));
    EXPECT_EQ(nullptr, out.data);
  }

  // Bitmaps travel in global-memory blocks.
  plat::GlobalHandle dib = plat::GlobalAlloc(plat::kGmemFixed, 6);
  std::memcpy(plat::GlobalLock(dib), "BMDATA", 6);
  plat::GlobalUnlock(dib);
  MoaDrMediaInfo image = Info("Image", "winDIB", dib);
  ASSERT_EQ(kMoaErrNone, access->SetMedia(&image));
  EXPECT_EQ(1u, h.Snapshot().bitmaps);  // given and not freed yet
  plat::GlobalFree(dib);
  EXPECT_EQ("BMDATA", h.cast.Find(1, 3)->media.at("image"));
  EXPECT_EQ(1u, h.cast.Find(1, 3)->media.size());  // the member is a bitmap now
  MoaDrMediaInfo out = Info("Image", "winDIB");
  ASSERT_EQ(kMoaErrNone, access->GetMedia(&out));
  ASSERT_TRUE(plat::IsGlobalHandle(out.data));
  EXPECT_EQ(6u, plat::GlobalSize(out.data));
  EXPECT_EQ(1u, h.Snapshot().bitmaps);
  EXPECT_EQ(kMoaErrNone, utils->ReleaseMedia(&out));

  // Media of a kind the member does not hold: none, and no error.
  MoaDrMediaInfo none = Info("Text", "moaHandle");
  EXPECT_EQ(kMoaErrNone, access->GetMedia(&none));
  EXPECT_EQ(nullptr, none.data);
  // Labels with the wrong format, or unknown, and data that is not a block.
  MoaDrMediaInfo wrong = Info("Image", "moaHandle");
  EXPECT_EQ(kMoaErrBadArgument, access->GetMedia(&wrong));
  MoaDrMediaInfo unknown = Info("Sound", "moaHandle");
  EXPECT_EQ(kMoaErrBadArgument, access->GetMedia(&unknown));
  MoaDrMediaInfo bad = Info("Image", "winDIB", &image);
  EXPECT_EQ(kMoaErrBadHandle, access->SetMedia(&bad));
  MoaDrMediaInfo badHandle = Info("Composite", "MoaHandle", &image);
  EXPECT_EQ(kMoaErrBadHandle, access->SetMedia(&badHandle));

  // Properties: "imageQuality" of a new member is 50.
  MoaMmValue q = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, access->GetProp(h.values.Intern("imageQuality"), &q));
  MoaLong n = 0;
  EXPECT_TRUE(h.values.IntOf(Hold(q), &n));
  EXPECT_EQ(50, n);
  EXPECT_EQ(kMoaErrBadArgument, access->GetProp(h.values.Intern("noSuchProp"), &q));
  EXPECT_EQ(1u, h.Snapshot().serviceRefs - 3);  // the access, besides the three services
  access->Release();
}

TEST_F(HostMedia, ReferencesThatAreNoMembersAndMembersRemovedFromTheCast) {
  MoaError err = 0;
  EXPECT_EQ(nullptr, Access(Hold(h.values.Int(3)), &err));
  EXPECT_EQ(kMoaErrBadArgument, err);
  EXPECT_EQ(nullptr, Access(Hold(h.values.MemberRef(2, 9)), &err));
  EXPECT_EQ(kMoaErrNoMember, err);

  h.cast.Member(1, 1).media["text"] = "kept";
  IMoaDrMediaAccess* access = Access(Hold(h.values.MemberRef(1, 1)));
  ASSERT_NE(nullptr, access);
  h.cast.Remove(1, 1);
  // What the plug-in holds stays valid and refuses.
  MoaDrMediaInfo info = Info("Text", "moaHandle");
  EXPECT_EQ(kMoaErrNoMember, access->GetMedia(&info));
  EXPECT_EQ(kMoaErrNoMember, access->SetMedia(&info));
  MoaMmValue q = kMoaMmVoid;
  EXPECT_EQ(kMoaErrNoMember, access->GetProp(h.values.Intern("imageQuality"), &q));
  EXPECT_EQ(nullptr, Access(Hold(h.values.MemberRef(1, 1)), &err));
  EXPECT_EQ(kMoaErrNoMember, err);
  EXPECT_NE("", h.Leaks(host::Counts{}));  // the access is still held
  access->Release();
}

TEST_F(HostMedia, PicturesToHandlesAndBack) {
  MoaHandle dib = nullptr;
  ASSERT_EQ(kMoaErrNone, pictures->PictureToDIBHandle(Hold(h.values.Picture("BMxyz")), &dib));
  EXPECT_EQ("BMxyz", h.handles.BytesOf(dib));
  MoaMmValue picture = kMoaMmVoid;
  ASSERT_EQ(kMoaErrNone, pictures->DIBHandleToPicture(dib, &picture));
  Hold(picture);
  EXPECT_EQ(kMoaMmValueTypePicture, h.values.TypeOf(picture));
  EXPECT_EQ("BMxyz", h.values.Find(picture)->bytes);
  EXPECT_EQ(kMoaErrNone, h.handles.Free(dib));
  EXPECT_EQ(kMoaErrBadArgument, pictures->PictureToDIBHandle(Hold(h.values.Str("x")), &dib));
  EXPECT_EQ(nullptr, dib);
  EXPECT_EQ(kMoaErrBadHandle, pictures->DIBHandleToPicture(&picture, &picture));
  EXPECT_EQ(0u, picture.bits);
}

TEST_F(HostMedia, TheCastAndTheServicesFailOnTheirNthCall) {
  h.cast.Member(1, 1);
  MoaMmValue ref = Hold(h.values.MemberRef(1, 1));
  h.FaultOf(host::Service::Cast).FailAt(1, kMoaErrOutOfMem);  // the movie's lookup
  MoaError err = 0;
  EXPECT_EQ(nullptr, Access(ref, &err));
  EXPECT_EQ(kMoaErrOutOfMem, err);
  h.FaultOf(host::Service::MediaUtils).FailAt(1, kMoaErrInternal);
  EXPECT_EQ(nullptr, Access(ref, &err));
  EXPECT_EQ(kMoaErrInternal, err);
  IMoaDrMediaAccess* access = Access(ref);
  ASSERT_NE(nullptr, access);
  h.FaultOf(host::Service::Cast).FailAt(1, kMoaErrInternal);
  MoaDrMediaInfo info = Info("Text", "moaHandle");
  EXPECT_EQ(kMoaErrInternal, access->GetMedia(&info));
  access->Release();
  h.FaultOf(host::Service::Picture).FailAt(1, kMoaErrOutOfMem);
  MoaHandle dib = nullptr;
  EXPECT_EQ(kMoaErrOutOfMem, pictures->PictureToDIBHandle(Hold(h.values.Picture("B")), &dib));
}

}  // namespace
