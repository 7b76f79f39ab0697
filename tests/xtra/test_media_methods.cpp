// Media, pictures and bound fields of cursor fields through the stand-in
// host: bitmaps of four depths into a Picture field and back, the picture
// quality, composite media in both byte orders, picture binds of SQL
// statements, bound members that follow the record, and host services that
// fail on their N-th call.
#include "holx/hdk.h"
#include "tests/xtra/media_fixture.h"

namespace {

using xtratest::Answer;
using xtratest::MediaTest;

constexpr MoaError kFieldError = 303, kWrong = 310, kNoField = 324;

class MediaMethods : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    db = NewDataBase();
    Exec(db, "CREATE TABLE P (Name String(20), N Long, Note Text, Photo Picture, Data BLOB)");
    for (const char* row : {"('Ann', 1)", "('Bob', 2)", "('Cy', 3)"}) {
      Exec(db, std::string("INSERT INTO P (Name, N) VALUES ") + row);
    }
    c = NewCursor(db, "SELECT Name, N, Note, Photo, Data FROM P ORDER BY Name");
    ASSERT_EQ((Answer{0, "1"}), Run(c, "FirstRecord"));
  }
  std::string PhotoSize() { return Run(c, "BLOB_GetDataSize", {Str("Photo")}).result; }

  host::ScriptObject* db = nullptr;
  host::ScriptObject* c = nullptr;
};

TEST_F(MediaMethods, BitmapsOfEveryDepthGoThroughAPictureFieldAndBack) {
  for (uint16_t bits : {1, 8, 24, 32}) {
    SCOPED_TRACE(bits);
    ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "SetPicture", {Str("Photo"), Member(1, "image", Bitmap(bits))}));
    ASSERT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord"));
    ASSERT_EQ((Answer{0, "1"}), Run(c, "FirstRecord"));
    ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "GetPicture", {Str("Photo"), Member(2, "text", "old")}));
    // The member is a bitmap now: a 24-bit one of the same size and colours.
    const dibtest::Block back = BlockOf(MediaOf(2, "image"));
    ASSERT_GE(back.size(), 40u);
    EXPECT_EQ(16u, GetLE32(back.bytes() + 4));
    EXPECT_EQ(8u, GetLE32(back.bytes() + 8));
    EXPECT_EQ(24u, GetLE16(back.bytes() + 14));
    const dibtest::Rgb want = bits == 1    ? dibtest::Rgb{255, 255, 255}
                              : bits == 8 ? dibtest::Rgb{5, 5, 5}
                                          : dibtest::Rgb{48, 64, 128};
    EXPECT_LE(dibtest::Distance(dibtest::PixelOf(back, 3, 2), want), 24);
    // Without a member the result is a picture value of the same bitmap.
    MoaMmValue picture = Value(c, "GetPicture", {Str("Photo")});
    ASSERT_EQ(kMoaMmValueTypePicture, h->values.TypeOf(picture));
    EXPECT_EQ(MediaOf(2, "image"), h->values.Find(picture)->bytes);
    // A picture value goes in as well.
    ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "SetPicture", {Int(4), picture}));
  }
}

TEST_F(MediaMethods, TheQualityIsTheMembersUnlessGiven) {
  const std::string noise = Noise();
  auto storedSize = [&](MoaLong quality, std::vector<MoaMmValue> more) {
    h->cast.Member(1, 1).props["imagequality"] = quality;
    std::vector<MoaMmValue> args{Str("Photo"), Member(1, "image", noise)};
    args.insert(args.end(), more.begin(), more.end());
    EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "SetPicture", args));
    return std::stol(PhotoSize());
  };
  const long at30 = storedSize(30, {}), at90 = storedSize(90, {});
  EXPECT_LT(at30, at90);
  EXPECT_EQ(at30, storedSize(90, {Int(30)}));
  EXPECT_EQ(at90, storedSize(30, {Int(90)}));
  // A picture value has the quality 50 unless given.
  MoaMmValue picture = Own(h->values.Picture(noise));
  ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "SetPicture", {Str("Photo"), picture}));
  const long at50 = std::stol(PhotoSize());
  EXPECT_LT(at30, at50);
  EXPECT_LT(at50, at90);
}

TEST_F(MediaMethods, PictureFailuresLeaveFieldAndMemberAsTheyWere) {
  ASSERT_EQ(0, Run(c, "SetPicture", {Str("Photo"), Member(1, "image", Bitmap(24))}).code);
  const std::string stored = PhotoSize();
  MoaMmValue text = Member(2, "text", "words");
  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    MoaError code;
  } cases[] = {
      {"SetPicture", {Str("Photo"), text}, kWrong},                       // the member holds no picture
      {"SetPicture", {Str("Photo"), Member(3)}, kWrong},                  // an empty member
      {"SetPicture", {Str("Photo"), Int(7)}, kWrong},                     // neither picture nor member
      {"SetPicture", {Str("Photo"), Own(h->values.Picture("BM"))}, kWrong},  // a bitmap the field refuses
      {"SetPicture", {Str("Photo"), Member(1), Int(-1)}, kWrong},
      {"SetPicture", {Str("Photo"), Own(h->values.MemberRef(9, 9))}, kMoaErrNoMember},
      {"SetPicture", {Str("None"), Member(1)}, kNoField},
      {"SetPicture", {Str("Data"), Member(1)}, kWrong},
      {"GetPicture", {Str("None"), text}, kWrong},
      {"GetPicture", {Str("Name"), text}, kWrong},
      {"GetPicture", {Str("Photo"), Own(h->values.MemberRef(9, 9))}, kMoaErrNoMember},
  };
  for (const auto& k : cases) EXPECT_EQ(k.code, Run(c, k.method, k.args).code) << k.method;
  EXPECT_EQ(stored, PhotoSize());
  EXPECT_EQ("words", MediaOf(2, "text"));
  // An empty field gives nothing and leaves the member.
  ASSERT_EQ((Answer{0, "1"}), Run(c, "NextRecord"));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "GetPicture", {Str("Photo"), text}));
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "GetPicture", {Str("Photo")}));
  EXPECT_EQ("words", MediaOf(2, "text"));
}

TEST_F(MediaMethods, CompositeMediaInAndOutOfBlobFields) {
  const std::string block = Composite();
  ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "SetMedia", {Str("Data"), Member(1, "composite", block)}));
  ASSERT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord"));
  ASSERT_EQ((Answer{0, "1"}), Run(c, "FirstRecord"));
  EXPECT_EQ(std::to_string(block.size()), Run(c, "BLOB_GetDataSize", {Str("Data")}).result);
  ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "GetMedia", {Int(5), Member(2)}));
  EXPECT_EQ(block, MediaOf(2, "composite"));  // this database's own byte order: unchanged

  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    MoaError code;
  } cases[] = {
      {"GetMedia", {Str("None"), Member(2)}, kFieldError},
      {"SetMedia", {Str("None"), Member(1)}, kFieldError},
      {"GetMedia", {Str("N"), Member(2)}, kWrong},
      {"SetMedia", {Str("Note"), Member(1)}, kWrong},
      {"SetMedia", {Str("Photo"), Member(1)}, kWrong},
      {"SetMedia", {Str("Data"), Member(3, "composite", Composite(29))}, kWrong},  // shorter than its header
      {"SetMedia", {Str("Data"), Member(4, "text", "x")}, kWrong},                // no composite media
      {"SetMedia", {Str("Data"), Own(h->values.MemberRef(9, 9))}, kMoaErrNoMember},
      {"GetMedia", {Str("Data"), Int(3)}, kMoaErrBadArgument},                    // not a member
  };
  for (const auto& k : cases) EXPECT_EQ(k.code, Run(c, k.method, k.args).code) << k.method;
  EXPECT_EQ(std::to_string(block.size()), Run(c, "BLOB_GetDataSize", {Str("Data")}).result);
  ASSERT_EQ((Answer{0, "1"}), Run(c, "NextRecord"));
  // An empty field gives nothing; a value shorter than the header is refused.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "GetMedia", {Str("Data"), Member(2)}));
  EXPECT_EQ(block, MediaOf(2, "composite"));
  MoaMmValue made = kMoaMmVoid;
  ASSERT_EQ(0, h->CallGlobal("MemBuffer_Allocate", {Int(8)}, &made));
  const MoaLong buffer = IntOf(Own(made));
  ASSERT_EQ(0, Run(c, "BLOB_WriteData", {Str("Data"), Int(buffer), Int(8)}).code);
  EXPECT_EQ(kWrong, Run(c, "GetMedia", {Str("Data"), Member(2)}).code);
  EXPECT_EQ(block, MediaOf(2, "composite"));
  Global("MemBuffer_Free", {Int(buffer)});  // keeps the last error
}

// A database of the big-endian byte order, made through the programming
// interface in the mode given, with one record whose BLOB holds the block.
void MakeBigEndianDatabase(const std::string& path, int32_t mode, const std::string& block) {
  ASSERT_NE(0u, HDK_Init(4u << 20));
  auto* database = new HDK_DataBase;
  database->Create(path.c_str(), 4096, mode, 1);
  database->SqlExecute("CREATE TABLE P (Name String(20), Data BLOB)");
  HDK_BaseObject* table = database->FindBaseObject("P");
  ASSERT_NE(nullptr, table);
  table->SetBlank();
  dynamic_cast<HDK_String*>(table->GetField("Name"))->SetValue("Mac");
  dynamic_cast<HDK_BLOB*>(table->GetField("Data"))->WriteData(block.data(), static_cast<uint32_t>(block.size()), 0);
  table->AddRecord();
  database->Close();
  delete database;
  HDK_Shutdown();
}

TEST_F(MediaMethods, CompositeHeadersInABlobFileOfTheOtherByteOrderAreSwapped) {
  const std::string stored = Composite(64);
  // Mode 3 keeps BLOB data in the big-endian data file; mode 4 in a BLOB
  // file of its own, which is little-endian in every database.
  const struct {
    int32_t mode;
    std::string given;
  } cases[] = {{3, Swapped(stored)}, {4, stored}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.mode);
    const std::string path = dir.File("mac" + std::to_string(k.mode));
    MakeBigEndianDatabase(path, k.mode, stored);
    host::ScriptObject* mac = New("HDataBase");
    ASSERT_EQ(0, Run(mac, "new").code);
    ASSERT_EQ((Answer{0, "1"}), Run(mac, "OpenDatabase", {Str(path)}));
    host::ScriptObject* m = NewCursor(mac, "SELECT Name, Data FROM P");
    ASSERT_EQ((Answer{0, "1"}), Run(m, "FirstRecord"));
    ASSERT_EQ((Answer{0, "<Void>"}), Run(m, "GetMedia", {Str("Data"), Member(1)}));
    const std::string given = MediaOf(1, "composite");
    EXPECT_EQ(k.given, given);
    // Back through SetMedia the stored bytes are those of before.
    ASSERT_EQ((Answer{0, "<Void>"}), Run(m, "SetMedia", {Str("Data"), Member(1)}));
    ASSERT_EQ((Answer{0, "1"}), Run(m, "UpdateRecord"));
    ASSERT_EQ((Answer{0, "1"}), Run(m, "FirstRecord"));
    ASSERT_EQ((Answer{0, "<Void>"}), Run(m, "GetMedia", {Str("Data"), Member(2)}));
    EXPECT_EQ(given, MediaOf(2, "composite"));
    Run(mac, "CloseDatabase");
  }
}

TEST_F(MediaMethods, PicturesAndTextsBindIntoStatementsNumbersAreSkipped) {
  h->cast.Member(1, 1).media["image"] = Bitmap(24);
  Exec(db, "INSERT INTO P (Name, Photo) VALUES (:1, :2)",
       {h->values.Int(5), h->values.Str("Dee"), h->values.Float(1.5), h->values.MemberRef(1, 1)});
  Exec(db, "INSERT INTO P (Name, Photo) VALUES (:1, :2)", {h->values.Str("Eve"), h->values.Picture(Bitmap(8))});
  host::ScriptObject* q = NewCursor(db, "SELECT Name, Photo FROM P WHERE Name >= 'D' ORDER BY Name");
  ASSERT_EQ((Answer{0, "2"}), Run(q, "GetRecordCount"));
  for (int row = 1; row <= 2; ++row) {
    ASSERT_EQ((Answer{0, "1"}), Run(q, "GoToRecord", {Int(row)}));
    MoaMmValue picture = Value(q, "GetPicture", {Int(2)});
    EXPECT_EQ(kMoaMmValueTypePicture, h->values.TypeOf(picture)) << row;
  }
  // A member without a picture binds no bitmap, which a Picture field refuses.
  h->cast.Member(1, 2).media["text"] = "no picture";
  EXPECT_NE(0, Run(db, "SqlExecute", {Str("INSERT INTO P (Name, Photo) VALUES ('F', :1)"),
                                      List({h->values.MemberRef(1, 2)})})
                   .code);
  EXPECT_EQ((Answer{0, "2"}), Run(NewCursor(db, "SELECT Name FROM P WHERE Name >= 'D'"), "GetRecordCount"));
}

// ---------------------------------------------------------------- bound fields

TEST_F(MediaMethods, BoundMembersFollowTheRecordAndGiveNewAndChangedRecords) {
  ASSERT_EQ(0, Run(c, "SetPicture", {Str("Photo"), Member(9, "image", Bitmap(24))}).code);
  ASSERT_EQ(0, Run(c, "UpdateRecord").code);
  const struct {
    const char* field;
    MoaLong member;
  } bound[] = {{"Name", 1}, {"N", 2}, {"Note", 3}, {"Photo", 4}, {"Data", 6}};
  for (const auto& b : bound) ASSERT_EQ((Answer{0, "<Void>"}), Run(c, "BindField", {Str(b.field), Member(b.member)}));
  // A column the cursor lacks binds nothing and is no error.
  EXPECT_EQ((Answer{0, "<Void>"}), Run(c, "BindField", {Str("None"), Member(5)}));

  const struct {
    const char* method;
    std::vector<MoaMmValue> args;
    const char* name;
    const char* n;
  } moves[] = {
      {"FirstRecord", {}, "Ann", "1"}, {"NextRecord", {}, "Bob", "2"}, {"LastRecord", {}, "Cy", "3"},
      {"PrevRecord", {}, "Bob", "2"},  {"GoToRecord", {Int(1)}, "Ann", "1"},
  };
  for (const auto& mv : moves) {
    ASSERT_EQ((Answer{0, "1"}), Run(c, mv.method, mv.args)) << mv.method;
    EXPECT_EQ(mv.name, MediaOf(1, "text")) << mv.method;
    EXPECT_EQ(mv.n, MediaOf(2, "text")) << mv.method;
  }
  EXPECT_NE("<none>", MediaOf(4, "image"));  // Ann's picture
  EXPECT_EQ("<none>", MediaOf(5, "text"));

  // UpdateRecord without values reads the members back.
  h->cast.Member(1, 1).media = {{"text", "Anne"}};
  h->cast.Member(1, 2).media = {{"text", "10"}};
  h->cast.Member(1, 3).media = {{"text", "a note"}};
  ASSERT_EQ((Answer{0, "1"}), Run(c, "UpdateRecord"));
  // AddRecord without values: an empty text leaves its field NULL.
  h->cast.Member(1, 1).media = {{"text", "Dan"}};
  h->cast.Member(1, 2).media = {{"text", ""}};
  h->cast.Member(1, 3).media = {{"text", ""}};
  h->cast.Member(1, 6).media = {{"composite", Composite()}};
  ASSERT_EQ((Answer{0, "1"}), Run(c, "AddRecord"));
  h->cast.Member(1, 1).media = {{"text", ""}};
  h->cast.Member(1, 2).media = {{"text", "11"}};
  ASSERT_EQ((Answer{0, "1"}), Run(c, "AddRecord"));
  host::ScriptObject* all = NewCursor(db, "SELECT Name, N, Note FROM P ORDER BY N");
  EXPECT_EQ((Answer{0, "[[\"Dan\", <Void>, <Void>], [\"Bob\", 2, <Void>], [\"Cy\", 3, <Void>], "
                      "[\"Anne\", 10, \"a note\"], [<Void>, 11, <Void>]]"}),
            Run(all, "GetRecords"));
  // Dan's picture and composite block came from the members too, and go
  // back into fresh members when the cursor comes to his record.
  host::ScriptObject* dan = NewCursor(db, "SELECT Name, Photo, Data FROM P WHERE Name = 'Dan'");
  ASSERT_EQ((Answer{0, "1"}), Run(dan, "FirstRecord"));
  EXPECT_NE("0", Run(dan, "BLOB_GetDataSize", {Str("Photo")}).result);
  ASSERT_EQ(0, Run(dan, "BindField", {Str("Photo"), Member(7)}).code);
  ASSERT_EQ(0, Run(dan, "BindField", {Str("Data"), Member(8)}).code);
  ASSERT_EQ((Answer{0, "1"}), Run(dan, "FirstRecord"));
  EXPECT_EQ(MediaOf(4, "image").size(), MediaOf(7, "image").size());
  EXPECT_EQ(Composite(), MediaOf(8, "composite"));
}

TEST_F(MediaMethods, AMemberRemovedFromTheCastFailsAloneAndTheOthersFollow) {
  ASSERT_EQ(0, Run(c, "BindField", {Str("Name"), Member(1)}).code);
  ASSERT_EQ(0, Run(c, "BindField", {Int(2), Member(2)}).code);
  h->cast.Remove(1, 1);
  EXPECT_EQ((Answer{kMoaErrNoMember, "1"}), Run(c, "NextRecord"));
  EXPECT_EQ("2", MediaOf(2, "text"));
  EXPECT_EQ(std::to_string(kMoaErrNoMember), Global("HolmiraError").result);
  // AddRecord still adds, from the members that are there.
  h->cast.Member(1, 2).media = {{"text", "7"}};
  EXPECT_EQ((Answer{kMoaErrNoMember, "1"}), Run(c, "AddRecord"));
  EXPECT_EQ((Answer{0, "1"}), Run(NewCursor(db, "SELECT N FROM P WHERE N = 7"), "GetRecordCount"));
  // A new cursor on the instance drops the bindings of the old one.
  ASSERT_EQ(0, Run(c, "new", {Int(Ref(db)), Str("SELECT N FROM P"), Int(1), Int(1), Int(2)}).code);
  EXPECT_EQ((Answer{0, "1"}), Run(c, "FirstRecord"));
}

// ---------------------------------------------------------------- host failures

TEST_F(MediaMethods, AHostServiceFailingOnItsNthCallNeverBreaksThePlugIn) {
  const std::string bitmap = Bitmap(8);
  const MoaLong ref = Ref(db);
  for (host::Service service : {host::Service::Cast, host::Service::MediaUtils, host::Service::Picture,
                                host::Service::Handles, host::Service::Value, host::Service::Player}) {
    for (uint64_t n = 1; n < 200; ++n) {
      SCOPED_TRACE(::testing::Message() << "service " << static_cast<int>(service) << " call " << n);
      host::ScriptObject* cursor = nullptr;
      ASSERT_EQ(kMoaErrNone, h->NewObject("HCursor", &cursor));
      host::Fault& fault = h->FaultOf(service);
      fault.FailAt(n);
      Run(cursor, "new", {Int(ref), Str("SELECT Name, N, Photo, Data FROM P ORDER BY Name"), Int(1), Int(1), Int(2)});
      Run(cursor, "FirstRecord");
      Run(cursor, "SetPicture", {Str("Photo"), Member(1, "image", bitmap)});
      Run(cursor, "SetPicture", {Str("Photo"), Own(h->values.Picture(bitmap))});
      Run(cursor, "GetPicture", {Str("Photo"), Member(2)});
      Run(cursor, "GetPicture", {Str("Photo")});
      Run(cursor, "SetMedia", {Str("Data"), Member(3, "composite", Composite())});
      Run(cursor, "GetMedia", {Str("Data"), Member(4)});
      Run(cursor, "BindField", {Str("Name"), Member(5)});
      Run(cursor, "BindField", {Str("Photo"), Member(6)});
      Run(cursor, "NextRecord");
      Run(cursor, "UpdateRecord");
      const bool hit = fault.calls >= fault.failAt;
      fault.failAt = 0;
      h->DeleteObject(cursor);
      EXPECT_EQ(0u, h->Snapshot().bitmaps);
      EXPECT_EQ(0u, h->Snapshot().handles);
      if (!hit) break;
    }
  }
}

}  // namespace
