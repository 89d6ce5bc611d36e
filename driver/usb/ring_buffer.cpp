// The byte rings of the USB link. The caller holds PortLock; the count is
// published with an interlocked store so that a reader outside the lock (the
// RTS check of the modem control register) sees either the old or the new
// value.
#include "usb/usb_transport.h"

namespace {

PUCHAR NextSlot(const RING_BUFFER* Ring, PUCHAR Slot) {
  return Slot == Ring->Base + Ring->Size - 1 ? Ring->Base : Slot + 1;
}

}  // namespace

ULONG RingPut(PRING_BUFFER Ring, const UCHAR* Data, ULONG Length) {
  if (Ring->Base == NULL || Ring->Size == 0) return 0;
  ULONG stored = 0;
  PUCHAR write = Ring->WritePointer;
  ULONG count = Ring->Count;
  while (stored < Length) {
    // An empty ring takes its first byte at the write pointer itself; after
    // that each byte goes one slot on, unless that slot is the oldest byte.
    if (count + stored != 0) {
      PUCHAR next = NextSlot(Ring, write);
      if (next == Ring->ReadPointer) break;
      write = next;
    }
    *write = Data[stored];
    ++stored;
  }
  Ring->WritePointer = write;
  InterlockedExchange((LONG volatile*)&Ring->Count, (LONG)(count + stored));
  return stored;
}

ULONG RingGet(PRING_BUFFER Ring, PUCHAR Buffer, ULONG Maximum) {
  ULONG taken = 0;
  PUCHAR read = Ring->ReadPointer;
  ULONG count = Ring->Count;
  while (taken < Maximum && count != 0) {
    Buffer[taken] = *read;
    ++taken;
    --count;
    // The last byte taken leaves the read pointer on its slot, where the
    // write pointer also stands: that is where the next byte goes.
    if (count != 0) read = NextSlot(Ring, read);
  }
  Ring->ReadPointer = read;
  InterlockedExchange((LONG volatile*)&Ring->Count, (LONG)count);
  return taken;
}

VOID RingReset(PRING_BUFFER Ring) {
  Ring->ReadPointer = Ring->Base;
  Ring->WritePointer = Ring->Base;
  InterlockedExchange((LONG volatile*)&Ring->Count, 0);
}
