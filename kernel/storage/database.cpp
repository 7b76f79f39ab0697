/*
 * Creates, opens, flushes and closes a database whose four roles (description, data, index, BLOB)
 * lie in one to four container files, as its mode decides. Roles that share a file hold the same
 * container pointer, so work on the whole set first reduces the pointers to distinct ones. Opening
 * checks the headers on disk, then opens the containers and acts on the format version; closing
 * flushes, drops the table files and releases the containers last. A separate BLOB file is opened
 * or made on first need, with blobReady_ telling whether that has happened. Passwords and cipher
 * keys are handled here too.
 */
#include "kernel/storage/database.h"

#include <openssl/evp.h>

#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

#include "kernel/storage/cache.h"
#include "kernel/storage/dbfile.h"
#include "kernel/base/errors.h"
#include "kernel/base/language.h"
#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------- extensions

constexpr uint32_t kExtensionSlotSize = 32;
// One table serves the whole process: a changed extension applies to names resolved afterwards, in
// whichever database. A slot holds the dot, the text and the terminator, so a text may have at
// most 30 characters.
char g_extensions[KNL_ROLE_COUNT][kExtensionSlotSize] = {".hdb", ".dat", ".ind", ".blb"};

uint16_t g_openingFormat = KNL_FORMAT_400;

// ---------------------------------------------------------------- modes

// Where a role of the file set lives.
enum class Place : uint8_t { kDescription, kData, kOwn };

// kDescription and kData mean that the role shares that container, kOwn that it has its own file.
// Mode 2 thus makes two files: the description, and a data file that also holds BLOBs and indexes.
struct ModeLayout {
  Place data;
  Place blob;
  Place index;
};

// Modes 1 to 8 (entry 0 unused).
constexpr ModeLayout kLayouts[9] = {
    {Place::kDescription, Place::kDescription, Place::kDescription},
    {Place::kDescription, Place::kDescription, Place::kDescription},  // 1
    {Place::kOwn, Place::kData, Place::kData},                       // 2
    {Place::kOwn, Place::kData, Place::kOwn},                        // 3
    {Place::kOwn, Place::kOwn, Place::kOwn},                         // 4
    {Place::kDescription, Place::kDescription, Place::kOwn},         // 5
    {Place::kDescription, Place::kOwn, Place::kOwn},                 // 6
    {Place::kDescription, Place::kOwn, Place::kDescription},         // 7
    {Place::kOwn, Place::kOwn, Place::kData},                        // 8
};

// Guards the use of a mode as an index into kLayouts, above all for a mode number read from disk.
bool IsValidMode(uint32_t mode) { return mode >= 1 && mode <= 8; }

// The index file of mode 6 is little-endian whatever the creator asked for.
constexpr uint32_t kModeWithLittleEndianIndex = 6;

// ---------------------------------------------------------------- headers on disk

enum class HeaderRead { kOk, kMissing, kUnreadable, kInvalid };

// Reads the header of a container straight from its disk file, sharing the
// file with other readers; writes nothing.
HeaderRead ReadHeaderOf(const char* path, KNL_ContainerHeader* header) {
  // The attributes are asked first so that a missing file can be told from one that exists but
  // does not open; callers treat the two differently.
  if (plat::GetFileAttributes(path) == plat::kInvalidAttributes) return HeaderRead::kMissing;
  plat::FileHandle h = plat::CreateFile(path, plat::Access::Read, plat::Disposition::OpenExisting);
  if (h == plat::kInvalidFile) return HeaderRead::kUnreadable;
  uint8_t bytes[KNL_CONTAINER_HEADER_SIZE];
  uint32_t done = 0;
  bool ok = plat::ReadFile(h, bytes, sizeof bytes, &done);
  // A successful close leaves the read's failure as the last error.
  plat::CloseHandle(h);
  if (!ok) return HeaderRead::kUnreadable;
  // A short read means the file cannot hold a full header, so Decode is not given bytes that were
  // not read.
  if (done < sizeof bytes || bytes[0] != 0) return HeaderRead::kInvalid;
  header->Decode(bytes);
  // The low half of the version word is the format and the high half the schema version. Masking
  // keeps a large schema version from making a good header look too new.
  uint32_t cluster = header->clusterSize;
  if (cluster < KNL_MIN_CLUSTER_SIZE || cluster > KNL_MAX_CLUSTER_SIZE || cluster % 1024 != 0 ||
      (header->version & 0xFFFF) > KNL_FORMAT_VERSION) {
    return HeaderRead::kInvalid;
  }
  return HeaderRead::kOk;
}

bool WordsMatch(const KNL_ContainerHeader& header, uint32_t word1, uint32_t word2) {
  return header.password1 == word1 && header.password2 == word2;
}

// Writes a container's header and flushes it to its disk file.
void WriteHeader(KNL_DataFile* file) {
  file->FlushHeader();
  file->Flush();
}

// Puts the files of `in` into `out`, each once, leaving out nulls and the two
// files to skip; returns their count.
uint32_t DistinctOf(std::initializer_list<KNL_DataFile*> in, KNL_DataFile* out[4], KNL_DataFile* skipA = nullptr,
                    KNL_DataFile* skipB = nullptr) {
  uint32_t n = 0;
  for (KNL_DataFile* f : in) {
    // The order of the list is kept. In a mode with its own index file alone, {description, data,
    // BLOB, index} gives two files: the description, which serves three roles, and the index.
    if (f == nullptr || f == skipA || f == skipB || n == 4) continue;
    bool seen = false;
    for (uint32_t i = 0; i < n; ++i) seen = seen || out[i] == f;
    if (!seen) out[n++] = f;
  }
  return n;
}

void CloseContainer(KNL_DataFile* file) {
  // A separate BLOB container may have been named and not opened, and then there is nothing to
  // close.
  if (file->IsOpen()) file->Close();
}


void RequireMainCache() {
  if (KNL_Cache::GetMainCache() == nullptr) ThrowError(KNL_ERR_NO_CACHE);
}

}  // namespace

// ---------------------------------------------------------------- engine start and stop

void InitKernel() {
  InitLanguages();
  InitDateFormat();
}

void ShutdownKernel() {
  ShutdownLanguages();
  ShutdownDateFormat();
}

// ---------------------------------------------------------------- extensions

const char* KNL_GetExtension(uint32_t role) { return role < KNL_ROLE_COUNT ? g_extensions[role] : ""; }

void KNL_SetExtension(uint32_t role, const char* text, uint32_t length) {
  if (role >= KNL_ROLE_COUNT || text == nullptr || length > KNL_MAX_EXTENSION_LENGTH) {
    ThrowError(KNL_ERR_WRONG_PARAMETER);
  }
  // Separators and a double dot are refused because the text becomes the end of a file path. The
  // text need not be terminated, so the look at the next character stays within length.
  for (uint32_t i = 0; i < length; ++i) {
    char c = text[i];
    bool doubleDot = c == '.' && i + 1 < length && text[i + 1] == '.';
    if (c == '\0' || c == '/' || c == '\\' || doubleDot) ThrowError(KNL_ERR_WRONG_PARAMETER);
  }
  // The text comes without its leading dot: "dat" is stored as ".dat".
  char* slot = g_extensions[role];
  slot[0] = '.';
  std::memcpy(slot + 1, text, length);
  slot[length + 1] = '\0';
}

void KNL_SetExtension(uint32_t role, const char* text) {
  if (text == nullptr) ThrowError(KNL_ERR_WRONG_PARAMETER);
  size_t length = std::strlen(text);
  // The length is tested as size_t, before the cast to 32 bits could cut a huge value down to a
  // small one.
  if (length > KNL_MAX_EXTENSION_LENGTH) ThrowError(KNL_ERR_WRONG_PARAMETER);
  KNL_SetExtension(role, text, static_cast<uint32_t>(length));
}

// ---------------------------------------------------------------- passwords

void PasswordHash(const char* password, uint32_t* word1, uint32_t* word2) {
  *word1 = 0;
  *word2 = 0;
  // Spaces and tabs do not count, so "my word" and "myword" give the same words. A null, empty or
  // blank password leaves both words zero, which stands for no password.
  std::string kept;
  for (const char* p = password ? password : ""; *p; ++p) {
    if (*p != ' ' && *p != '\t') kept.push_back(*p);
  }
  if (kept.empty()) return;
  // The words are the first eight digest bytes read as two little-endian numbers with the top bit
  // cleared; the bytes FF FF FF FF give 0x7FFFFFFF.
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(kept.data(), kept.size(), digest, &size, EVP_sha256(), nullptr) != 1 || size < 8) {
    ThrowError(KNL_ERR_INTERNAL);
  }
  *word1 = GetLE32(digest) & 0x7FFFFFFFu;
  *word2 = GetLE32(digest + 4) & 0x7FFFFFFFu;
}

// ---------------------------------------------------------------- format versions

uint16_t KNL_GetOpeningFormatVersion() { return g_openingFormat; }
// The number is shared by the whole process, not kept per database; OpenStructure reads it to
// choose how the structure is loaded.
void KNL_SetOpeningFormatVersion(uint16_t version) { g_openingFormat = version; }

// ---------------------------------------------------------------- the database

// The disk paths of the files that a mode uses (empty for a role that shares
// another file).
struct KNL_DataBase::FileNames {
  KNL_String description;
  KNL_String data;
  KNL_String index;
  KNL_String blob;
};

KNL_DataBase::KNL_DataBase() {
  // Without process-wide defaults the settings keep their initial values.
  if (const KNL_DateSettings* defaults = KNL_DateSettings::GetDefault()) dateSettings_ = *defaults;
}

KNL_DataBase::~KNL_DataBase() {
  // Closing comes first, while the ciphers are still set, because its flush may write to the
  // files.
  CloseQuietly();
  ReleaseCiphers();
}

void KNL_DataBase::CloseQuietly() {
  // Called from the destructor and from the catch blocks of Create and Open, where a second
  // exception would end the program or hide the first failure.
  try {
    Close();
  } catch (...) {
  }
}

void KNL_DataBase::ReleaseCiphers() {
  dataEncryptor_.Release();
  dataDecryptor_.Release();
  structureEncryptor_.Release();
  structureDecryptor_.Release();
}

// ---- names

void KNL_DataBase::ResolveNames(const char* path, uint32_t mode, FileNames* names) const {
  if (path == nullptr || *path == '\0') ThrowError(KNL_ERR_WRONG_PARAMETER);
  KNL_String base(path);
  const char* extension = KNL_GetExtension(KNL_ROLE_DESCRIPTION);
  uint32_t extLength = static_cast<uint32_t>(std::strlen(extension));
  // The description's extension is dropped without regard to case, so "Orders.HDB" and "Orders"
  // name the same set. Another extension stays part of the name: "orders.dat" becomes
  // "orders.dat.hdb". The length test keeps the pointer from starting before the text.
  if (base.Length() >= extLength && CompareNoCase(base.c_str() + base.Length() - extLength, extension) == 0) {
    base.Truncate(base.Length() - extLength);
  }
  auto withExtension = [&](uint32_t role) {
    KNL_String name(base);
    name.AppendCString(KNL_GetExtension(role));
    return name;
  };
  names->description = withExtension(KNL_ROLE_DESCRIPTION);
  // With mode 0 just the description's name is filled in. Opening needs this, since the mode is
  // not known until that file's header has been read.
  if (!IsValidMode(mode)) return;
  const ModeLayout& layout = kLayouts[mode];
  names->data = layout.data == Place::kOwn ? withExtension(KNL_ROLE_DATA) : KNL_String();
  names->index = layout.index == Place::kOwn ? withExtension(KNL_ROLE_INDEX) : KNL_String();
  names->blob = layout.blob == Place::kOwn ? withExtension(KNL_ROLE_BLOB) : KNL_String();
  // Two roles of their own on one disk file would overwrite each other.
  const KNL_String* own[] = {&names->description, &names->data, &names->index, &names->blob};
  // Names can meet when two roles were given the same extension. Empty names belong to sharing
  // roles and are passed over.
  for (uint32_t i = 0; i < 4; ++i) {
    for (uint32_t j = i + 1; j < 4; ++j) {
      if (!own[i]->IsEmpty() && *own[i] == *own[j]) ThrowError(KNL_ERR_WRONG_PARAMETER);
    }
  }
}

// ---- containers

KNL_DataFile* KNL_DataBase::NewContainer(const char* path, uint32_t clusterSize, uint32_t mode,
                                         uint32_t byteOrder) {
  auto* file = new KNL_DataFile(path, this);
  // The guard frees the object if creating, opening or setting the password throws; it lets go
  // once the caller is to own the file.
  KNL_Deleter<KNL_DataFile> guard(file);
  file->Create(clusterSize, mode, byteOrder);
  file->Open();
  CopyPasswordInto(file);
  guard.Release();
  return file;
}

void KNL_DataBase::CopyPasswordInto(KNL_DataFile* file) {
  // While the description itself is being made, description_ is still null and there is no
  // password to copy. Files made later take over the words so that the password comparison of the
  // next open finds them equal.
  if (description_ == nullptr || file == description_) return;
  uint32_t word1 = 0, word2 = 0;
  description_->GetPassword(&word1, &word2);
  if (word1 == 0 && word2 == 0) return;
  file->SetPassword(word1, word2);
  WriteHeader(file);
}

KNL_DataFile* KNL_DataBase::TemporaryContainer() {
  // There is one temporary container per open database, made on first need and removed from the
  // disk by ReleaseContainers.
  if (temporaryIndex_ != nullptr) return temporaryIndex_;
  std::string path;
  if (!plat::GetTempFileName(plat::GetTempPath(), KNL_TEMPORARY_PREFIX, &path)) {
    ThrowSystemError();
  }
  try {
    temporaryIndex_ = NewContainer(path.c_str(), KNL_LATER_CONTAINER_CLUSTER, GetMode(), KNL_BYTE_ORDER_LITTLE);
  } catch (...) {
    // The name may already stand for a file on disk; it goes, and temporaryIndex_ is still null,
    // so a later call can try again.
    plat::DeleteFile(path.c_str());
    throw;
  }
  return temporaryIndex_;
}

uint32_t KNL_DataBase::DistinctFiles(KNL_DataFile* files[4]) const {
  KNL_DataFile* all[4];
  // A BLOB container that has not been opened is left out, and so is a temporary container unless
  // it serves as index_. Callers get open files, each once, with the description first.
  uint32_t count = DistinctOf({description_, data_, blobReady_ ? blob_ : nullptr, index_}, all);
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (all[i]->IsOpen()) files[n++] = all[i];
  }
  return n;
}

void KNL_DataBase::ReleaseContainers() {
  KNL_DataFile* others[4];
  // Roles can share one object, so deleting by role would free it twice. In mode 2 data_, index_
  // and blob_ are the same pointer and give a single entry; the description and the temporary
  // container are skipped because they are released separately.
  uint32_t n = DistinctOf({data_, index_, blob_}, others, description_, temporaryIndex_);
  // Every close runs under this collector, so a failure in one file does not keep the others from
  // being closed and freed.
  KNL_FirstFailure failure;
  if (description_ != nullptr) {
    failure.Run([&] { CloseContainer(description_); });
    delete description_;
  }
  for (uint32_t i = 0; i < n; ++i) {
    failure.Run([&] { CloseContainer(others[i]); });
    delete others[i];
  }
  if (temporaryIndex_ != nullptr) {
    // The file is closed before it is deleted from the disk, and the object is freed last because
    // both steps use it.
    failure.Run([&] { CloseContainer(temporaryIndex_); });
    failure.Run([&] { temporaryIndex_->Delete(); });
    delete temporaryIndex_;
  }
  // The pointers are cleared before the failure is thrown on, so the database counts as closed
  // even when closing went wrong.
  description_ = data_ = index_ = blob_ = temporaryIndex_ = nullptr;
  blobReady_ = false;
  readOnly_ = false;
  failure.Rethrow();
}

// ---- names and state

KNL_String KNL_DataBase::GetName() { return description_ ? description_->GetName() : KNL_String(""); }

KNL_String KNL_DataBase::GetPath() { return description_ ? description_->GetPath() : KNL_String(""); }

uint32_t KNL_DataBase::GetMode() const { return description_ ? description_->GetMode() : 0; }

uint32_t KNL_DataBase::GetClusterSize() const {
  // The data container decides, because a description kept apart from its data has a cluster size
  // of its own.
  if (data_ != nullptr) return data_->GetClusterSize();
  return description_ ? description_->GetClusterSize() : 0;
}

uint16_t KNL_DataBase::GetFormatVersion() const {
  return description_ ? description_->GetFormatVersion() : 0;
}

uint16_t KNL_DataBase::GetSchemaVersion() { return IsOpen() ? description_->GetSchemaVersion() : 0; }

void KNL_DataBase::SetSchemaVersion(uint16_t version) {
  if (!IsOpen()) return;
  if (readOnly_) ThrowKernelError(plat::kErrAccessDenied);
  // Schema version 3 with format 400 gives the word 0x00030190. SetFormatVersion then writes the
  // word to the disk and copies it to the other files.
  description_->SetVersionWord((static_cast<uint32_t>(version) << 16) | description_->GetFormatVersion());
  SetFormatVersion();
}

void KNL_DataBase::SetFormatVersion() {
  if (!IsOpen()) return;
  if (readOnly_) ThrowKernelError(plat::kErrAccessDenied);
  // The schema version in the high half is kept and the format in the low half replaced.
  uint32_t word = (description_->GetVersionWord() & 0xFFFF0000u) | KNL_FORMAT_400;
  description_->SetVersionWord(word);
  WriteHeader(description_);
  KNL_DataFile* others[4];
  // ExistingBLOBFile opens a separate BLOB file that is on disk, so that its header is brought up
  // to date as well; it gives null where there is none, and DistinctOf drops that.
  uint32_t n = DistinctOf({data_, ExistingBLOBFile(), index_}, others, description_, temporaryIndex_);
  for (uint32_t i = 0; i < n; ++i) {
    // A read-only index file keeps its word; the database is writable without it.
    if (others[i]->IsReadOnly()) continue;
    others[i]->SetVersionWord(word);
    WriteHeader(others[i]);
  }
}

// ---- create

void KNL_DataBase::Create(const char* path, uint32_t clusterSize, int32_t mode, uint32_t byteOrder) {
  RequireMainCache();
  Close();
  // A mode outside 1 to 8 is replaced by the default and not refused, so m can index kLayouts.
  uint32_t m = (mode <= 0 || mode > 8) ? static_cast<uint32_t>(KNL_DEFAULT_MODE) : static_cast<uint32_t>(mode);
  FileNames names;
  ResolveNames(path, m, &names);
  const ModeLayout& layout = kLayouts[m];
  try {
    // The requested cluster size goes to the data; a description that holds no data gets a fixed
    // size.
    uint32_t descriptionCluster = layout.data == Place::kOwn ? KNL_SEPARATE_DATA_DESCRIPTION_CLUSTER : clusterSize;
    description_ = NewContainer(names.description.c_str(), descriptionCluster, m, byteOrder);
    // The data container must be settled before the index and the BLOB, since either may take over
    // its pointer below.
    data_ = layout.data == Place::kOwn ? NewContainer(names.data.c_str(), clusterSize, m, byteOrder) : description_;
    if (layout.index == Place::kOwn) {
      uint32_t order = m == kModeWithLittleEndianIndex ? KNL_BYTE_ORDER_LITTLE : byteOrder;
      index_ = NewContainer(names.index.c_str(), clusterSize, m, order);
    } else {
      index_ = layout.index == Place::kDescription ? description_ : data_;
    }
    if (layout.blob == Place::kOwn) {
      // Only named; a file left from an earlier database of that name goes.
      blob_ = new KNL_DataFile(names.blob.c_str(), this);
      if (blob_->Exists()) blob_->Delete();
      blobReady_ = false;
    } else {
      blob_ = layout.blob == Place::kDescription ? description_ : data_;
      blobReady_ = true;
    }
    readOnly_ = false;
    CreateSystemTables(true);
    StoreStructure();
    // A schema made under a structure key is enciphered from the start: the
    // header says so, and an open without the key is refused.
    if (structureEncryptor_) {
      // The flag is set after the structure has been stored, and written out at once.
      description_->SetStructureEncrypted(true);
      WriteHeader(description_);
    }
  } catch (...) {
    CloseQuietly();
    throw;
  }
}

// ---- open

void KNL_DataBase::Open(const char* path, const char* password) {
  RequireMainCache();
  // Whatever database this object had open is closed first. That happens outside the try block, so
  // a failure to close it reaches the caller directly.
  Close();
  try {
    // The order matters: checks that read but do not write, then the containers, then the
    // structure that lies in them.
    CheckBeforeOpening(path, password);
    OpenFileSet(path, password);
    DispatchOnFormat();
  } catch (...) {
    CloseQuietly();
    throw;
  }
}

// Checks the structure key, the data file and the password words from the
// headers on disk before any container is opened, so that a refused open
// leaves every file as it was. Headers that cannot be read are left to the
// containers' own open to report.
void KNL_DataBase::CheckBeforeOpening(const char* path, const char* password) {
  FileNames names;
  // Names are resolved twice: mode 0 gives the description's path, and the mode in its header then
  // tells which other files exist.
  ResolveNames(path, 0, &names);
  KNL_ContainerHeader description;
  if (ReadHeaderOf(names.description.c_str(), &description) != HeaderRead::kOk) return;
  if (description.structureEncrypted != 0 && !structureEncryptor_) ThrowError(KNL_ERR_WRONG_STRUCTURE_KEY);
  // A mode outside 1 to 8 is passed over here; OpenFileSet reports it as KNL_ERR_DATAFILE.
  if (!IsValidMode(description.mode)) return;
  ResolveNames(path, description.mode, &names);
  uint32_t word1 = 0, word2 = 0;
  PasswordHash(password, &word1, &word2);
  if (!WordsMatch(description, word1, word2)) ThrowError(KNL_ERR_WRONG_PASSWORD);
  if (!names.data.IsEmpty()) {
    KNL_ContainerHeader data;
    HeaderRead read = ReadHeaderOf(names.data.c_str(), &data);
    // A missing data file is refused, whereas a missing BLOB file passes below, because it is not
    // made until a BLOB is first needed.
    if (read == HeaderRead::kMissing) ThrowError(KNL_ERR_FILE_NOT_FOUND);
    if (read == HeaderRead::kOk && !WordsMatch(data, word1, word2)) ThrowError(KNL_ERR_WRONG_PASSWORD);
  }
  if (!names.blob.IsEmpty()) {
    KNL_ContainerHeader blob;
    if (ReadHeaderOf(names.blob.c_str(), &blob) == HeaderRead::kOk && !WordsMatch(blob, word1, word2)) {
      ThrowError(KNL_ERR_WRONG_PASSWORD);
    }
  }
}

void KNL_DataBase::OpenFileSet(const char* path, const char* password) {
  FileNames names;
  ResolveNames(path, 0, &names);
  // Containers are stored in the members before they are opened, so that CloseQuietly in Open
  // frees them if a later step throws.
  description_ = new KNL_DataFile(names.description.c_str(), this);
  description_->Open();
  uint32_t mode = description_->GetMode();
  if (!IsValidMode(mode)) ThrowError(KNL_ERR_DATAFILE);
  // Tested again because CheckBeforeOpening returns early when it could not read the header.
  if (description_->IsStructureEncrypted() && !structureEncryptor_) ThrowError(KNL_ERR_WRONG_STRUCTURE_KEY);
  ResolveNames(path, mode, &names);
  const ModeLayout& layout = kLayouts[mode];

  if (layout.data == Place::kOwn) {
    data_ = new KNL_DataFile(names.data.c_str(), this);
    // A missing data file is an error: made again empty, it would lose the tables.
    if (!data_->Exists()) ThrowError(KNL_ERR_FILE_NOT_FOUND);
    data_->Open();
  } else {
    data_ = description_;
  }
  if (layout.blob == Place::kOwn) {
    blob_ = new KNL_DataFile(names.blob.c_str(), this);
    blobReady_ = false;
  } else {
    blob_ = layout.blob == Place::kDescription ? description_ : data_;
    blobReady_ = true;
  }
  // The check needs data_ and blob_ to be set, and it has to come before the index part, which may
  // create a file: a wrong password must leave nothing new on the disk.
  if (!CheckPassword(password)) ThrowError(KNL_ERR_WRONG_PASSWORD);

  if (layout.index == Place::kOwn) {
    auto* index = new KNL_DataFile(names.index.c_str(), this);
    if (index->Exists()) {
      index_ = index;
      index_->Open();
    } else if (description_->IsReadOnly()) {
      delete index;
      index_ = TemporaryContainer();
    } else {
      delete index;
      uint32_t headerMode = mode == 4 ? 4 : 3;
      // The new file follows the byte order of the description, except in mode 6, just as in
      // Create.
      uint32_t order = mode == kModeWithLittleEndianIndex ? KNL_BYTE_ORDER_LITTLE : description_->GetHeader().byteOrder;
      index_ = NewContainer(names.index.c_str(), KNL_LATER_CONTAINER_CLUSTER, headerMode, order);
    }
  } else {
    index_ = layout.index == Place::kDescription ? description_ : data_;
  }

  // A read-only index does not count, because GetIndexFile turns to the temporary container for
  // writing. The flag must be set before the calls that follow, which depend on it.
  readOnly_ = description_->IsReadOnly() || data_->IsReadOnly() || IsBLOBReadOnly();
  CreateSystemTables(false);
}

void KNL_DataBase::DispatchOnFormat() {
  bool ro = readOnly_;
  bool ok = false;
  // Older formats run through a chain that && stops at the first false: format 1 calls
  // OpenVersion1, OpenVersion18 and OpenVersion289 in turn. A number not listed leaves ok false
  // and ends in KNL_ERR_READ_DOMAIN.
  switch (description_->GetFormatVersion()) {
    case 400:
      KNL_SetOpeningFormatVersion(KNL_FORMAT_400);
      OpenStructure();
      ok = true;
      break;
    case 393: ok = OpenVersion393(ro, true); break;
    case 390: ok = OpenVersion390(ro) && OpenVersion393(ro, false); break;
    case 384: ok = OpenVersion384(ro); break;
    case 292: ok = OpenVersion292(ro); break;
    case 289: ok = OpenVersion289(ro); break;
    case 18: ok = OpenVersion18(ro) && OpenVersion289(ro); break;
    case 1: ok = OpenVersion1(ro) && OpenVersion18(ro) && OpenVersion289(ro); break;
    default: break;
  }
  if (!ok) ThrowError(KNL_ERR_READ_DOMAIN);
}

// ---- close

void KNL_DataBase::Close() {
  // A null description means closed, so a repeated Close does nothing.
  if (description_ == nullptr) return;
  // Each step runs even if an earlier one failed, and the first failure is thrown at the end. The
  // table files go before the containers they lie in, and the second flush picks up what their
  // removal may have left to write.
  KNL_FirstFailure failure;
  failure.Run([&] { Flush(); });
  failure.Run([&] { ReleaseAllTableFiles(); });
  failure.Run([&] { Flush(); });
  // A failed read or write in one file of the set may have cut short work
  // that spans the others: every file stays marked open, so that the next
  // open checks and rebuilds them all.
  KNL_DataFile* files[4];
  const uint32_t n = DistinctFiles(files);
  bool failed = false;
  for (uint32_t i = 0; i < n; ++i) failed = failed || files[i]->HadFailedWrite();
  if (failed) {
    for (uint32_t i = 0; i < n; ++i) files[i]->KeepMarkedOpen();
  }
  failure.Run([&] { ReleaseContainers(); });
  failure.Rethrow();
}

void KNL_DataBase::ReleaseAllTableFiles() {
  // The files are deleted whatever their user counts, so pointers obtained from GetTableFile are
  // dead after this.
  for (KNL_DataBaseFile* file : tableFiles_) delete file;
  tableFiles_.RemoveAll();
}

// ---- structure

void KNL_DataBase::OpenStructure() {
  // Newer formats load the structure through LoadStructure; formats up to the last stream format
  // read it from a stream in the description file.
  if (KNL_GetOpeningFormatVersion() > KNL_LAST_STREAM_FORMAT) {
    LoadStructure();
    return;
  }
  if (description_ == nullptr) ThrowError(KNL_ERR_DB_NOT_OPENED);
  std::unique_ptr<KNL_FileStream> stream(
      new KNL_FileStream(description_, KNL_STRUCTURE_STREAM_ID1, KNL_STRUCTURE_STREAM_ID2));
  stream->Open();
  // Declared after the stream's owner and therefore destroyed before it: the stream is closed,
  // also on an exception, while it still exists.
  CloseGuard closer(stream.get());
  stream->SetWriteThrough(true);
  ReadStructure(stream.get());
}

void KNL_DataBase::StoreStructure() {
  if (!readOnly_) SaveStructure();
}

void KNL_DataBase::WriteStructure(KNL_File* /*stream*/) {}
void KNL_DataBase::ReadStructure(KNL_File* /*stream*/) {}

// ---- files of the roles

KNL_DataFile* KNL_DataBase::GetDescriptionFile() { return description_; }
KNL_DataFile* KNL_DataBase::GetDataFile() { return data_; }

KNL_DataFile* KNL_DataBase::GetBLOBFile() {
  // Either the container is ready, perhaps shared with another role, or there is none because no
  // database is open.
  if (blobReady_ || blob_ == nullptr) return blob_;
  if (!blob_->Exists()) {
    // A read-only database writes no file.
    if (readOnly_) ThrowKernelError(plat::kErrAccessDenied);
    blob_->Create(KNL_LATER_CONTAINER_CLUSTER, GetMode(), KNL_BYTE_ORDER_LITTLE);
    blob_->Open();
    // The mark is set as soon as the file is open, before the password is copied, so that a
    // failure there still leaves a file that flushing and closing take into account.
    blobReady_ = true;
    CopyPasswordInto(blob_);
  } else {
    blob_->Open();
    blobReady_ = true;
  }
  return blob_;
}

KNL_DataFile* KNL_DataBase::GetBLOBContainer() {
  if (blobReady_ || blob_ == nullptr) return blob_;
  // Unlike GetBLOBFile this does not create the file: if it is not on the disk, the unopened
  // container is returned.
  return blob_->Exists() ? GetBLOBFile() : blob_;
}

KNL_DataFile* KNL_DataBase::GetIndexFile(bool forWriting) {
  if (index_ == nullptr) return nullptr;
  // A read-only index file can be read but not extended, so writers are sent to the temporary
  // container.
  if (forWriting && index_->IsReadOnly()) return TemporaryContainer();
  return index_;
}

bool KNL_DataBase::IsBLOBReadOnly() const {
  if (blob_ == nullptr) return false;
  if (blobReady_) return blob_->IsReadOnly();
  // The file is judged by its attributes without being opened. One that does not exist yet counts
  // as writable and so does not make the whole database read-only.
  uint32_t attributes = plat::GetFileAttributes(blob_->GetPath().c_str());
  return attributes != plat::kInvalidAttributes && (attributes & plat::kAttrReadOnly) != 0;
}

bool KNL_DataBase::SeparateBLOBExists() const {
  // The pointer comparisons rule out a BLOB role that shares a container; blobReady_ spares the
  // look at the disk.
  return blob_ != nullptr && blob_ != description_ && blob_ != data_ && (blobReady_ || blob_->Exists());
}

KNL_DataFile* KNL_DataBase::ExistingBLOBFile() {
  // This may open the file but does not create it. The result is null when a separate BLOB file
  // has not been made yet.
  if (blobReady_) return blob_;
  return SeparateBLOBExists() ? GetBLOBFile() : nullptr;
}

// ---- maintenance

void KNL_DataBase::Compact() {
  // Clusters move on the disk: what the cache holds goes there first, in
  // the order of a flush, so that every step of the move leaves a database
  // that opens with everything flushed.
  Flush();
  KNL_DataFile* files[4];
  uint32_t n = DistinctFiles(files);
  for (uint32_t i = 0; i < n; ++i) {
    if (!files[i]->IsReadOnly()) files[i]->Compact();
  }
}

void KNL_DataBase::Defragment() {
  // Compact flushes first, so defragmenting also starts from files whose cached contents are on
  // the disk.
  Compact();
  KNL_DataFile* files[4];
  uint32_t n = DistinctFiles(files);
  for (uint32_t i = 0; i < n; ++i) {
    if (!files[i]->IsReadOnly()) files[i]->Defragment();
  }
}

void KNL_DataBase::Flush() {
  KNL_Cache* main = KNL_Cache::GetMainCache();
  // Without a main cache or with a read-only database this returns at once, so Close can call it
  // in either state.
  if (main == nullptr || readOnly_) return;
  KNL_DataFile* files[4];
  uint32_t n = DistinctFiles(files);
  auto syncAll = [&] {
    for (uint32_t i = 0; i < n; ++i) {
      if (files[i]->IsOpen()) files[i]->Sync();
    }
  };
  // What is pointed at reaches the disk before what points at it: BLOB
  // blocks, VarChar pages and column files first, then the pointer columns,
  // then the record files, then the containers' files tables and headers;
  // each step is synced before the next begins.
  for (uint8_t step = 0; step <= 2; ++step) {
    for (uint32_t i = 0; i < n; ++i) {
      if (files[i]->IsOpen()) files[i]->FlushEmbeddedFiles(step);
    }
    syncAll();
  }
  // Values that no pointer on the disk holds any longer are freed now.
  for (uint32_t i = 0; i < n; ++i) {
    if (files[i]->IsOpen()) files[i]->NotifyPointersFlushed();
  }
  main->FlushAll();
  if (KNL_Cache* system = KNL_Cache::GetSystemCache()) system->FlushAll();
  for (uint32_t i = 0; i < n; ++i) files[i]->Flush();
  syncAll();
  // A write that failed since the last flush makes this flush fail too, even
  // where the operation that met it went on.
  KNL_FirstFailure pending;
  // All files are asked even after one has thrown, and the first failure is passed on.
  for (uint32_t i = 0; i < n; ++i) pending.Run([&] { files[i]->ThrowPendingFailure(); });
  pending.Rethrow();
}

void KNL_DataBase::FlushFiles() {
  KNL_DataFile* files[4];
  // Narrower than Flush: an index file of its own is left out, and neither the caches nor the
  // ordered steps are run, so the order in which pointers and their targets reach the disk is not
  // secured here.
  uint32_t n = DistinctOf({description_, data_, blobReady_ ? blob_ : nullptr}, files);
  for (uint32_t i = 0; i < n; ++i) {
    if (files[i]->IsOpen()) files[i]->Flush();
  }
}

// ---- passwords

bool KNL_DataBase::BLOBWordsMatch(uint32_t word1, uint32_t word2) const {
  // Without a separate file the words are those of a container that CheckPassword has already
  // compared.
  if (!SeparateBLOBExists()) return true;
  if (blobReady_) return WordsMatch(blob_->GetHeader(), word1, word2);
  KNL_ContainerHeader header;
  // The header is read from the disk so that testing a password does not open the container. A
  // file that vanished since the test above counts as matching, like one not yet made.
  switch (ReadHeaderOf(blob_->GetPath().c_str(), &header)) {
    case HeaderRead::kOk: return WordsMatch(header, word1, word2);
    case HeaderRead::kMissing: return true;
    // Works because ReadHeaderOf keeps the failed read's system error past its close.
    case HeaderRead::kUnreadable: ThrowSystemError();
    case HeaderRead::kInvalid: ThrowError(KNL_ERR_DATAFILE);
  }
  return false;
}

bool KNL_DataBase::CheckPassword(const char* password) {
  if (!IsOpen()) return false;
  uint32_t word1 = 0, word2 = 0;
  PasswordHash(password, &word1, &word2);
  // All containers holding data must carry the same words; one file from another set is enough to
  // refuse the password.
  if (!WordsMatch(description_->GetHeader(), word1, word2)) return false;
  if (data_ != nullptr && !WordsMatch(data_->GetHeader(), word1, word2)) return false;
  return BLOBWordsMatch(word1, word2);
}

bool KNL_DataBase::SetPassword(const char* oldPassword, const char* newPassword) {
  // A closed or read-only database and a wrong old password give false, not an exception.
  if (!IsOpen() || readOnly_ || !CheckPassword(oldPassword)) return false;
  uint32_t word1 = 0, word2 = 0;
  // A null or blank new password gives two zero words and so removes the password.
  PasswordHash(newPassword, &word1, &word2);
  KNL_DataFile* files[4];
  // A separate BLOB file is opened for this if it is on the disk; left with the old words, it
  // would make the next open fail.
  uint32_t n = DistinctOf({description_, data_, ExistingBLOBFile()}, files);
  for (uint32_t i = 0; i < n; ++i) {
    files[i]->SetPassword(word1, word2);
    WriteHeader(files[i]);
  }
  return true;
}

// ---- table files

KNL_DataBaseFile* KNL_DataBase::GetTableFile(uint32_t id, int32_t kind) {
  // One object serves all users of the same id and kind. Each call adds a user and has to be
  // matched by a ReleaseTableFile.
  for (KNL_DataBaseFile* file : tableFiles_) {
    if (file->GetFirstID() == id && file->GetSecondID() == static_cast<uint32_t>(kind)) {
      file->AddUser();
      return file;
    }
  }
  KNL_DataFile* host = nullptr;
  switch (kind) {
    case KNL_TABLE_KIND_DATA: host = data_; break;
    case KNL_TABLE_KIND_DESCRIPTION: host = description_; break;
    // Temporary tables go into the index container, or into the temporary one if the index is
    // read-only.
    case KNL_TABLE_KIND_TEMPORARY: host = GetIndexFile(true); break;
    default: ThrowError(KNL_ERR_ASSERT_NULL);
  }
  if (host == nullptr) ThrowError(KNL_ERR_DB_NOT_OPENED);
  auto* file = new KNL_DataBaseFile(host, id, kind, this);
  tableFiles_.Add(file);
  return file;
}

void KNL_DataBase::ReleaseTableFile(KNL_DataBaseFile* file) {
  // Positions count from 1 and 0 means not found. A pointer no longer in the list is ignored
  // without being followed, for instance after ReleaseAllTableFiles.
  uint32_t i = tableFiles_.Find(file);
  if (i == 0) return;
  if (file->RemoveUser() == 0) {
    tableFiles_.RemoveAt(i);
    delete file;
  }
}

// ---- keys

bool KNL_DataBase::IsEncrypted() {
  // A key that is set answers at once; otherwise the stored property decides, and without a
  // property store the answer is no.
  if (dataEncryptor_) return true;
  return propertyStore_ != nullptr && propertyStore_->GetPropertyNumber(propertyItem_, KNL_PROP_ENCRYPTED) != 0;
}

bool KNL_DataBase::IsStructureEncrypted() {
  // Three places are asked in turn: the cipher held by the property store, the flag in the
  // description's header, and the stored property. One of them is enough.
  if (propertyStore_ != nullptr && propertyStore_->GetStructureCipher()) return true;
  if (description_ != nullptr && description_->IsStructureEncrypted()) return true;
  return propertyStore_ != nullptr &&
         propertyStore_->GetPropertyNumber(propertyItem_, KNL_PROP_STRUCTURE_ENCRYPTED) != 0;
}

void KNL_DataBase::SetDataKey(const KNL_EncryptionKey* key) {
  // A null or empty key gives no cipher and so clears both members. Data already written is not
  // touched.
  dataEncryptor_ = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kEncrypt);
  dataDecryptor_ = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kDecrypt);
}

void KNL_DataBase::ChangeEncryption(const KNL_EncryptionKey* /*oldKey*/, const KNL_EncryptionKey* /*newKey*/) {}

void KNL_DataBase::SetStructureKey(const KNL_EncryptionKey* key) {
  // For a database with an enciphered structure the key has to be set before Open, which refuses
  // without an encryptor; set before Create, it makes Create mark the new structure as enciphered.
  structureEncryptor_ = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kEncrypt);
  structureDecryptor_ = MakeCipher(KNL_CIPHER_BLOWFISH, key, KNL_Encryption::kDecrypt);
}

void KNL_DataBase::ChangeStructureKey(const KNL_EncryptionKey* oldKey, const KNL_EncryptionKey* newKey) {
  if (!IsOpen()) ThrowError(KNL_ERR_DB_NOT_OPENED);
  if (readOnly_) ThrowKernelError(plat::kErrAccessDenied);
  KNL_EncryptionPtr oldDecryptor;
  if (IsStructureEncrypted()) {
    // The old key is compared with the store's own cipher if it has one, otherwise with the
    // encryptor set here. With neither to compare, the change is refused.
    KNL_EncryptionPtr recorded = propertyStore_ ? propertyStore_->GetStructureCipher() : KNL_EncryptionPtr();
    if (!recorded) recorded = structureEncryptor_;
    // An encryptor is built for the comparison because IsEqual compares P entries, which a
    // decryptor holds in reverse.
    KNL_EncryptionPtr oldEncryptor = MakeCipher(KNL_CIPHER_BLOWFISH, oldKey, KNL_Encryption::kEncrypt);
    if (!oldEncryptor || !recorded || !oldEncryptor->IsEqual(recorded)) ThrowError(KNL_ERR_WRONG_STRUCTURE_KEY);
    oldDecryptor = MakeCipher(KNL_CIPHER_BLOWFISH, oldKey, KNL_Encryption::kDecrypt);
  }
  KNL_EncryptionPtr newEncryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kEncrypt);
  KNL_EncryptionPtr newDecryptor = MakeCipher(KNL_CIPHER_BLOWFISH, newKey, KNL_Encryption::kDecrypt);
  // Kept so that the catch block can put them back if the store fails.
  KNL_EncryptionPtr previousEncryptor = structureEncryptor_;
  KNL_EncryptionPtr previousDecryptor = structureDecryptor_;
  structureEncryptor_ = newEncryptor;
  structureDecryptor_ = newDecryptor;
  // A null or empty new key gives no encryptor; the structure is then stored in plain form and the
  // example property removed.
  bool enciphered = static_cast<bool>(newEncryptor);
  try {
    if (propertyStore_ != nullptr) {
      propertyStore_->ReEncipher(oldDecryptor, newEncryptor, newDecryptor);
      propertyStore_->SetPropertyNumber(propertyItem_, KNL_PROP_STRUCTURE_ENCRYPTED, enciphered ? 1 : 0);
      if (enciphered) {
        newEncryptor->MakeExample();
        propertyStore_->SetPropertyText(propertyItem_, KNL_PROP_STRUCTURE_EXAMPLE, newEncryptor->GetExample());
      } else {
        propertyStore_->DeleteProperty(propertyItem_, KNL_PROP_STRUCTURE_EXAMPLE);
      }
      propertyStore_->Flush();
    }
  } catch (...) {
    // The header flag has not been changed at this point, so it still agrees with the former
    // ciphers.
    structureEncryptor_ = previousEncryptor;
    structureDecryptor_ = previousDecryptor;
    throw;
  }
  // The header follows last, after the store has been flushed, since its flag decides whether the
  // next open demands a key.
  description_->SetStructureEncrypted(enciphered);
  WriteHeader(description_);
}

// ---- conversions of older formats

bool KNL_DataBase::OpenVersion1(bool /*readOnly*/) { return true; }
bool KNL_DataBase::OpenVersion18(bool /*readOnly*/) { return true; }
bool KNL_DataBase::OpenVersion289(bool /*readOnly*/) { return true; }
bool KNL_DataBase::OpenVersion292(bool /*readOnly*/) { return true; }
bool KNL_DataBase::OpenVersion384(bool /*readOnly*/) { return true; }
bool KNL_DataBase::OpenVersion390(bool /*readOnly*/) { return true; }
bool KNL_DataBase::OpenVersion393(bool /*readOnly*/, bool /*refresh*/) { return true; }

// ---- date settings and the property store

void KNL_DataBase::SetPropertyStore(KNL_PropertyStore* store, uint32_t item) {
  // Null is allowed: the queries and setters that use the store test for it first.
  propertyStore_ = store;
  propertyItem_ = item;
}

void KNL_DataBase::StoreDateProperty(int32_t property, int32_t number, char text) {
  // Without a store, or in a read-only database, a new setting holds in memory alone and is gone
  // with this object.
  if (propertyStore_ == nullptr || readOnly_) return;
  if (property == KNL_PROP_DATE_FORMAT) {
    propertyStore_->SetPropertyNumber(propertyItem_, property, number);
  } else {
    // A separator is stored as a text of one character; the number is used for the date format and
    // ignored here.
    char value[2] = {text, '\0'};
    propertyStore_->SetPropertyText(propertyItem_, property, value);
  }
}

void KNL_DataBase::SetDateFormat(uint8_t format) {
  // The formats are numbered upward to kYearMonthDay, so one comparison covers the range.
  if (format > KNL_DateSettings::kYearMonthDay) ThrowError(KNL_ERR_WRONG_PARAMETER);
  dateSettings_.order = format;
  StoreDateProperty(KNL_PROP_DATE_FORMAT, format, 0);
}

void KNL_DataBase::SetDateSeparator(char separator) {
  // A zero character would be stored as an empty text and the separator lost.
  if (separator == '\0') ThrowError(KNL_ERR_WRONG_PARAMETER);
  dateSettings_.dateSeparator = separator;
  StoreDateProperty(KNL_PROP_DATE_SEPARATOR, 0, separator);
}

void KNL_DataBase::SetTimeSeparator(char separator) {
  // Refused before the member changes, so a failed call leaves the old separator in force.
  if (separator == '\0') ThrowError(KNL_ERR_WRONG_PARAMETER);
  dateSettings_.timeSeparator = separator;
  StoreDateProperty(KNL_PROP_TIME_SEPARATOR, 0, separator);
}
