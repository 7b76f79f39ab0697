// The programming interface of the engine: everything a C++ client needs.
//
//   database.h    engine start and stop, the database object
//   baseobject.h  table wrappers
//   fields.h      field wrappers of every type
//   link.h        link wrappers
//   cursor.h      cursors of SELECT statements
#pragma once

#include "holx/baseobject.h"
#include "holx/cursor.h"
#include "holx/database.h"
#include "holx/fields.h"
#include "holx/link.h"
