// KNL_FieldOwner: what a field sees of the object that owns it (the object
// layer's base object). The kernel asks it for its identifier (negative for a
// temporary table), its item in the schema, its data ciphers, and tells it
// when a field stops being a method field.
#pragma once

#include <cstdint>

#include "kernel/storage/crypto.h"

class KNL_BaseField;
class KNL_DataBase;

class KNL_FieldOwner {
 public:
  virtual ~KNL_FieldOwner() = default;

  // The owner's identifier: zero or more for stored tables, negative for
  // temporary ones.
  virtual int32_t GetOwnerID() const = 0;
  // The owner's item in the schema, under which its fields keep their items
  // (0 while it has none).
  virtual uint32_t GetOwnerItem() const = 0;
  // The owner's data encryptor and decryptor, counted; none when the owner
  // is not encrypted.
  virtual KNL_EncryptionPtr GetDataEncryptor() = 0;
  virtual KNL_EncryptionPtr GetDataDecryptor() = 0;
  // The database the owner belongs to (a detached field reaches the schema
  // through it); none by default.
  virtual KNL_DataBase* GetOwnerDataBase() { return nullptr; }
  // The field's formula was dropped (it is no longer, or no longer with this
  // text, a method field).
  virtual void OnMethodDropped(KNL_BaseField* field) {}
};
