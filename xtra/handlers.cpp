// The plug-in's handler tables, and the engine objects that script
// instances give up when the host destroys them.
#include "xtra/handlers.h"

#include <oniguruma.h>

#include "holx/hdk.h"

HOLX_Handler HOLX_FindHandler(HOLX_Class cls, uint32_t selector) {
  return cls == HOLX_Class::DataBase ? HOLX_DataBaseHandler(selector) : HOLX_CursorHandler(selector);
}

void HOLX_DeleteOwned(HDataBase_Instance* self) noexcept {
  // Its destroy notification clears the slot (and the cursors' slots as
  // its cursors go with it).
  delete self->db;
  self->db = nullptr;
}

void HOLX_DeleteOwned(HCursor_Instance* self) noexcept {
  // The bindings hold members' media and borrow the cursor's fields.
  HOLX_DeleteBindings(self);
  delete self->cursor;
  self->cursor = nullptr;
}

// The regular-expression library keeps global tables from its first use
// until it is ended. It is loaded for the plug-in and may be unloaded with
// it, so the plug-in ends it when the system unloads the plug-in.
__attribute__((destructor)) static void EndRegexLibrary() { onig_end(); }
