// Kernel handles: one table for every kind of object a handle can name (thread
// objects, registry keys, ...). ZwClose closes any of them.
#pragma once
#include <functional>
#include <memory>
#include <string_view>
#include "driver/platform/nt_base.h"

namespace emu {

enum class HandleKind { Thread, RegistryKey, Event, File, Other };

struct HandleObject {
  virtual ~HandleObject() = default;
};

// Inserts an object and returns a new handle for it.
HANDLE InsertHandle(HandleKind kind, std::shared_ptr<HandleObject> object);
// The object behind a handle of that kind, or null.
std::shared_ptr<HandleObject> LookupHandle(HANDLE handle, HandleKind kind);
// Removes the handle; false when it was not open.
bool CloseHandleEntry(HANDLE handle);
// Handles still open (the leak check at shutdown reports them).
size_t OpenHandleCount();

}  // namespace emu
