// The byte rings of the USB link. The caller holds PortLock around every
// call and around every other look at a ring's fields, its count included:
// a count read outside the lock beside a change under it is a data race.
#include "usb/usb_transport.h"

namespace {

// Copies Length bytes into the ring from slot index First on, wrapping at the end.
VOID CopyIntoRing(PRING_BUFFER Ring, ULONG First, const UCHAR* Data, ULONG Length) {
  ULONG tail = Ring->Size - First;
  ULONG before = Length < tail ? Length : tail;
  RtlCopyMemory(Ring->Base + First, Data, before);
  if (Length > before) RtlCopyMemory(Ring->Base, Data + before, Length - before);
}

// Copies Length bytes out of the ring from slot index First on, wrapping at the end.
VOID CopyFromRing(const RING_BUFFER* Ring, ULONG First, PUCHAR Buffer, ULONG Length) {
  ULONG tail = Ring->Size - First;
  ULONG before = Length < tail ? Length : tail;
  RtlCopyMemory(Buffer, Ring->Base + First, before);
  if (Length > before) RtlCopyMemory(Buffer + before, Ring->Base, Length - before);
}

ULONG SlotAfter(const RING_BUFFER* Ring, ULONG Slot, ULONG Steps) {
  return (ULONG)(((ULONGLONG)Slot + Steps) % Ring->Size);
}

}  // namespace

// Bytes are moved in at most two block copies around the wrap, not one at a
// time: the rings carry every byte of the port in both directions.
ULONG RingPut(PRING_BUFFER Ring, const UCHAR* Data, ULONG Length) {
  if (Ring->Base == NULL || Ring->Size == 0) return 0;
  ULONG count = Ring->Count;
  ULONG room = Ring->Size - count;
  ULONG stored = Length < room ? Length : room;
  if (stored == 0) return 0;
  // An empty ring takes its first byte at the write pointer itself; otherwise
  // the first byte goes one slot past the newest.
  ULONG write = (ULONG)(Ring->WritePointer - Ring->Base);
  ULONG first = count == 0 ? write : SlotAfter(Ring, write, 1);
  CopyIntoRing(Ring, first, Data, stored);
  Ring->WritePointer = Ring->Base + SlotAfter(Ring, first, stored - 1);
  Ring->Count = count + stored;
  return stored;
}

ULONG RingGet(PRING_BUFFER Ring, PUCHAR Buffer, ULONG Maximum) {
  ULONG count = Ring->Count;
  ULONG taken = Maximum < count ? Maximum : count;
  if (taken == 0) return 0;
  ULONG read = (ULONG)(Ring->ReadPointer - Ring->Base);
  CopyFromRing(Ring, read, Buffer, taken);
  count -= taken;
  // The last byte taken leaves the read pointer on its slot, where the write
  // pointer also stands: that is where the next byte goes.
  Ring->ReadPointer = Ring->Base + SlotAfter(Ring, read, count != 0 ? taken : taken - 1);
  Ring->Count = count;
  return taken;
}

VOID RingReset(PRING_BUFFER Ring) {
  Ring->ReadPointer = Ring->Base;
  Ring->WritePointer = Ring->Base;
  Ring->Count = 0;
}
