/* OrvWineBus.sys: a test-only, root-enumerated bus driver for the Wine tests.
 * It presents one Tivane Orv sensor (the two-interface model, in loopback) to
 * the system's Plug and Play manager as the child of its root device, so that
 * the manager matches it to UsbTivOrv and starts the port on it, and it answers
 * the USB request blocks the port sends as the sensor would: the device and
 * configuration descriptors, the configuration, the class requests of the
 * control interface, bulk transfers in loopback (what bulk OUT brings comes
 * back on bulk IN) and the interrupt pipe, which holds its read until the
 * pipe is aborted, as a sensor with nothing new to report does.
 *
 * What the port asked of it is kept, one line per request, in the REG_MULTI_SZ
 * value "Requests" of the service's Parameters key, for the test to read:
 * requests that cross the wire are named as the emulated machine's wire log
 * has them ("GET_DESCRIPTOR 2 209", "CLASS 22 3", "BULK_OUT 5"; numbers in
 * hexadecimal), IN transfers handed over and still waiting are "POSTED ...",
 * Plug and Play requests "PNP ...". Not part of the installation package. */
#include <ntddk.h>
#include <usb.h>
#include <usbioctl.h>

/* "OrvB" in a pool dump. */
#define BUS_TAG 0x4276724FUL
/* ChildPnp declares the device's ID unique, so the system takes this instance ID as it stands
   instead of putting a prefix of the parent's before it. */
#define SENSOR_INSTANCE L"ORVWINE1"
/* The vendor and product here must agree with DeviceDescriptor: the system matches a driver by
   these strings, while the port reads the descriptor. */
#define SENSOR_DEVICE_ID L"USB\\VID_7E1A&PID_0C01"
/* A list of strings ends with two zeros. The last one written out ends the last ID and the
   literal's own terminator ends the list; CopyText gets sizeof of the literal, which counts both. */
#define SENSOR_HARDWARE_IDS L"USB\\VID_7E1A&PID_0C01&REV_0100\0USB\\VID_7E1A&PID_0C01\0"
#define SENSOR_COMPATIBLE_IDS L"USB\\Class_02&SubClass_02&Prot_01\0USB\\Class_02&SubClass_02\0USB\\Class_02\0"
#define SENSOR_TEXT L"Tivane Orv biometric sensor"

/* The sensor's descriptors: a device of class 2, and a configuration with a
 * communications interface (interrupt IN 0x81) and a data interface (bulk OUT
 * 0x02, bulk IN 0x82), self-describing as bus powered with remote wake-up. */
static const UCHAR DeviceDescriptor[18] = {18, 0x01, 0x10, 0x01, 0x02, 0x00, 0x00, 8,    0x1A, 0x7E,
                                           0x01, 0x0C, 0x00, 0x01, 1,    2,    3,    1};
/* The total length, 67, has to equal the sum of the first bytes of all descriptors
   (9+9+5+5+4+5+7+9+7+7). FindInterface and SelectConfiguration step by those first bytes, so a
   wrong one leads them into the middle of a descriptor. The fifth byte of an interface descriptor
   must match the number of endpoint descriptors that follow it. */
static const UCHAR ConfigurationDescriptor[] = {
    9, 0x02, 67, 0, 2, 1, 0, 0xA0, 50,
    9, 0x04, 0, 0, 1, 0x02, 0x02, 0x01, 0,
    5, 0x24, 0x00, 0x10, 0x01,
    5, 0x24, 0x01, 0x00, 1,
    4, 0x24, 0x02, 0x02,
    5, 0x24, 0x06, 0, 1,
    7, 0x05, 0x81, 0x03, 16, 0, 1,
    9, 0x04, 1, 0, 2, 0x0A, 0x00, 0x00, 0,
    7, 0x05, 0x02, 0x02, 64, 0, 0,
    7, 0x05, 0x82, 0x02, 64, 0, 0,
};

/* These values index PipeEndpoints, PendingReads and PipeTokens alike, so the order here and in
   PipeEndpoints must change together. */
enum { PIPE_INTERRUPT_IN, PIPE_BULK_IN, PIPE_BULK_OUT, PIPE_COUNT };
static const UCHAR PipeEndpoints[PIPE_COUNT] = {0x81, 0x82, 0x02};

#define LOOPBACK_CAPACITY 4096
/* Counted in characters, not bytes; WriteLog allocates one more for the terminator of the whole
   list. */
#define LOG_CAPACITY 8192

/* Both kinds of device object this driver creates carry this extension, and the dispatch routines
   read IsChild first to tell them apart. LowerDevice stays NULL in the child, which is the bottom
   of its own stack and has nothing to forward to. */
typedef struct _BUS_EXTENSION {
  BOOLEAN IsChild;
  PDEVICE_OBJECT LowerDevice;  /* the root device's: the FDO's lower device */
  PDEVICE_OBJECT Child;        /* the sensor's PDO, made at the bus's start */
  BOOLEAN ChildRemoved;
} BUS_EXTENSION, *PBUS_EXTENSION;

/* The sensor's state. Every member is guarded by SensorLock. */
static KSPIN_LOCK SensorLock;
/* Writes complete at once in Transfer, so the list of PIPE_BULK_OUT stays empty and aborting that
   pipe ends nothing. */
static LIST_ENTRY PendingReads[PIPE_COUNT]; /* IN transfers waiting, oldest first */
/* The first LoopbackCount bytes are valid, oldest first: writes append behind them and
   FillBulkRead takes from the front. */
static UCHAR Loopback[LOOPBACK_CAPACITY];
static ULONG LoopbackCount;
static UCHAR LineCoding[7] = {0x80, 0x25, 0, 0, 0, 0, 8};
static CHAR PipeTokens[PIPE_COUNT]; /* their addresses are the pipe handles */
static CHAR ConfigurationToken;
/* Entries stand back to back, each with its own terminator. The extra zero that ends a
   REG_MULTI_SZ is not kept here; WriteLog adds it to its copy. */
static WCHAR RequestLog[LOG_CAPACITY];
static ULONG RequestLogLength; /* characters, the entries' terminators included */
static UNICODE_STRING ParametersPath;

static DRIVER_DISPATCH BusDispatchPnp, BusDispatchPower, BusDispatchInternal, BusDispatchCreateClose;
static DRIVER_ADD_DEVICE BusAddDevice;
static DRIVER_UNLOAD BusUnload;

/* ---- the request log -------------------------------------------------------- */

/* Rewrites the value from a copy taken under the lock (the registry is written
 * at PASSIVE_LEVEL only, so entries logged above it reach the value with the
 * next one logged at PASSIVE_LEVEL). */
static void WriteLog(void) {
  PWCHAR copy;
  KIRQL irql;
  ULONG length;
  /* The IRQL is tested first because the path's buffer is paged memory. A NULL buffer means that
     DriverEntry has not set the path or BusUnload has freed it. */
  if (KeGetCurrentIrql() != PASSIVE_LEVEL || ParametersPath.Buffer == NULL) return;
  /* Nonpaged, because the copy is filled while the spin lock holds the processor at
     DISPATCH_LEVEL, where a page fault is not allowed. */
  copy = (PWCHAR)ExAllocatePoolWithTag(NonPagedPool, (LOG_CAPACITY + 1) * sizeof(WCHAR), BUS_TAG);
  if (copy == NULL) return;
  KeAcquireSpinLock(&SensorLock, &irql);
  length = RequestLogLength;
  RtlCopyMemory(copy, RequestLog, length * sizeof(WCHAR));
  KeReleaseSpinLock(&SensorLock, irql);
  /* The second zero that closes the list. With an empty log it is the only character written,
     which leaves an empty list in the registry. */
  copy[length] = 0;
  RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, ParametersPath.Buffer, L"Requests", REG_MULTI_SZ, copy,
                        (length + 1) * sizeof(WCHAR));
  ExFreePoolWithTag(copy, BUS_TAG);
}

/* Appends one entry: the request's name, then each number in hexadecimal.
 * A full log keeps its first entries. */
static void LogRequest(PCWSTR Name, ULONG Count, ULONG A, ULONG B) {
  /* Large enough for the longest entry: 40 characters of name, two numbers of a space and up to 8
     digits each, and the terminator make 59. Raising the name limit or the count of numbers means
     checking this sum again. */
  WCHAR entry[64];
  ULONG length = 0;
  ULONG numbers[2] = {A, B};
  KIRQL irql;
  while (Name[length] != 0 && length < 40) {
    entry[length] = Name[length];
    length++;
  }
  for (ULONG n = 0; n < Count && n < 2; n++) {
    ULONG value = numbers[n];
    /* Starting at one digit prints zero as "0", and stopping at 8 keeps the shift below the 32
       bits of the value. 0x209, for instance, still has bits left after shifts by 4 and by 8 but
       none after 12, so it gets 3 digits. */
    int digits = 1;
    while (digits < 8 && (value >> (4 * digits)) != 0) digits++;
    entry[length++] = L' ';
    for (int d = digits - 1; d >= 0; d--) entry[length++] = L"0123456789ABCDEF"[(value >> (4 * d)) & 0xF];
  }
  entry[length++] = 0;
  /* The lock is taken here, and a spin lock cannot be taken twice by its holder, so callers must
     log before they acquire SensorLock or after they release it. */
  KeAcquireSpinLock(&SensorLock, &irql);
  /* An entry that does not fit is dropped whole, so the list is not cut in the middle of one. A
     shorter entry may still fit later. */
  if (RequestLogLength + length < LOG_CAPACITY) {
    RtlCopyMemory(RequestLog + RequestLogLength, entry, length * sizeof(WCHAR));
    RequestLogLength += length;
  }
  KeReleaseSpinLock(&SensorLock, irql);
  WriteLog();
}

/* ---- completion -------------------------------------------------------------- */

static NTSTATUS CompleteIrp(PIRP Irp, NTSTATUS Status, ULONG_PTR Information) {
  Irp->IoStatus.Status = Status;
  Irp->IoStatus.Information = Information;
  /* From here on the IRP belongs to its sender and may already be freed, which is why the status
     returned comes from the parameter and not from the IRP. */
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return Status;
}

/* A USB request has two results, the URB's own status and the IRP's. Information stays 0 because
   the byte counts travel back in the URB's length field, which the callers set before they come
   here. */
static NTSTATUS CompleteUrb(PIRP Irp, PURB Urb, USBD_STATUS UsbStatus, NTSTATUS Status) {
  Urb->UrbHeader.Status = UsbStatus;
  return CompleteIrp(Irp, Status, 0);
}

/* ---- the pipes ---------------------------------------------------------------- */

static int PipeOf(USBD_PIPE_HANDLE Handle) {
  /* The handle is only compared with the tokens' addresses, not followed, so a NULL or foreign
     handle simply gives -1. */
  for (int i = 0; i < PIPE_COUNT; i++) {
    if (Handle == (USBD_PIPE_HANDLE)&PipeTokens[i]) return i;
  }
  return -1;
}

/* Valid only while this driver holds the IRP: the URB pointer sits in the current stack location,
   so it has to be fetched before the IRP is completed. */
static PURB UrbOf(PIRP Irp) {
  return (PURB)IoGetCurrentIrpStackLocation(Irp)->Parameters.Others.Argument1;
}

/* Moves loopback bytes into a waiting bulk-IN read; under SensorLock. Returns
 * the read when it was filled, its cancel routine taken away. */
static PIRP FillBulkRead(void) {
  PLIST_ENTRY entry;
  PIRP irp;
  PURB urb;
  ULONG count;
  if (LoopbackCount == 0 || IsListEmpty(&PendingReads[PIPE_BULK_IN])) return NULL;
  /* Only the oldest read is served, one per call. With 10 bytes held and a read of 4, the read
     gets the first 4, the other 6 move to the front, and the URB's length becomes 4. The caller
     completes the read after releasing SensorLock, since its completion routine may send the next
     request straight back into Transfer. */
  entry = PendingReads[PIPE_BULK_IN].Flink;
  irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
  if (IoSetCancelRoutine(irp, NULL) == NULL) return NULL; /* being cancelled: the routine completes it */
  RemoveEntryList(entry);
  urb = UrbOf(irp);
  count = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
  if (count > LoopbackCount) count = LoopbackCount;
  RtlCopyMemory(urb->UrbBulkOrInterruptTransfer.TransferBuffer, Loopback, count);
  /* Source and destination can overlap, which RtlCopyMemory does not allow. */
  RtlMoveMemory(Loopback, Loopback + count, LoopbackCount - count);
  LoopbackCount -= count;
  urb->UrbBulkOrInterruptTransfer.TransferBufferLength = count;
  return irp;
}

/* The system calls this with the cancel spin lock held, and it has to be released at the IRQL
   saved in the IRP. SensorLock is taken only afterwards, so the two locks are not nested here. */
static VOID NTAPI CancelPendingRead(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
  KIRQL irql;
  IoReleaseCancelSpinLock(Irp->CancelIrql);
  KeAcquireSpinLock(&SensorLock, &irql);
  /* The entry is either still in its pipe's list or, when AbortPipe came first, linked to itself.
     Removal works in both cases. */
  RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
  KeReleaseSpinLock(&SensorLock, irql);
  CompleteUrb(Irp, UrbOf(Irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
}

/* Ends every read waiting on a pipe, as an abort does. */
static void AbortPipe(int Pipe) {
  /* The reads are gathered under the lock and completed after it is released. A completion routine
     may post a new read at once, which needs SensorLock; that read goes to PendingReads and not to
     this list, so the second loop comes to an end. */
  LIST_ENTRY ended;
  KIRQL irql;
  InitializeListHead(&ended);
  KeAcquireSpinLock(&SensorLock, &irql);
  while (!IsListEmpty(&PendingReads[Pipe])) {
    PLIST_ENTRY entry = RemoveHeadList(&PendingReads[Pipe]);
    PIRP irp = CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
    /* Whoever takes the cancel routine away owns the IRP. A NULL result means cancellation got
       there first and CancelPendingRead will complete it; completing it here too would complete it
       twice. */
    if (IoSetCancelRoutine(irp, NULL) == NULL) {
      /* Its cancel routine is on its way and removes it: leave it a list. */
      InitializeListHead(entry);
      continue;
    }
    InsertTailList(&ended, entry);
  }
  KeReleaseSpinLock(&SensorLock, irql);
  while (!IsListEmpty(&ended)) {
    PIRP irp = CONTAINING_RECORD(RemoveHeadList(&ended), IRP, Tail.Overlay.ListEntry);
    CompleteUrb(irp, UrbOf(irp), USBD_STATUS_CANCELED, STATUS_CANCELLED);
  }
}

/* Ends a bulk OUT at once and queues an IN transfer. Either path can complete a bulk IN read: a
   write may feed a read that was waiting, and a new read may find bytes already held. In both
   cases the read's IRP is taken off the list under SensorLock and completed after its release. */
static NTSTATUS Transfer(PIRP Irp, PURB Urb) {
  struct _URB_BULK_OR_INTERRUPT_TRANSFER* transfer = &Urb->UrbBulkOrInterruptTransfer;
  int pipe = PipeOf(transfer->PipeHandle);
  KIRQL irql;
  PIRP filled;
  if (pipe < 0 || transfer->TransferBuffer == NULL) {
    LogRequest(L"TRANSFER bad pipe or no buffer", 0, 0, 0);
    return CompleteUrb(Irp, Urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  }
  if (pipe == PIPE_BULK_OUT) {
    ULONG count = transfer->TransferBufferLength;
    /* The log shows the length asked for, before it is cut to the room left. */
    LogRequest(L"BULK_OUT", 1, count, 0);
    KeAcquireSpinLock(&SensorLock, &irql);
    /* What does not fit is dropped and the shorter count reported: with 4000 bytes held, a write
       of 200 keeps 96 and returns 96. A full buffer accepts 0 bytes and still succeeds. */
    if (count > LOOPBACK_CAPACITY - LoopbackCount) count = LOOPBACK_CAPACITY - LoopbackCount;
    RtlCopyMemory(Loopback + LoopbackCount, transfer->TransferBuffer, count);
    LoopbackCount += count;
    filled = FillBulkRead();
    KeReleaseSpinLock(&SensorLock, irql);
    transfer->TransferBufferLength = count;
    if (filled != NULL) {
      LogRequest(L"BULK_IN", 1, UrbOf(filled)->UrbBulkOrInterruptTransfer.TransferBufferLength, 0);
      CompleteUrb(filled, UrbOf(filled), USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    }
    return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  }

  /* An IN transfer waits for data; the interrupt pipe never has any. */
  LogRequest(pipe == PIPE_BULK_IN ? L"POSTED BULK_IN" : L"POSTED INTERRUPT_IN", 1, transfer->TransferBufferLength, 0);
  /* Once the IRP is marked pending, STATUS_PENDING must be returned on each path below, even where
     the IRP has already been completed. The mark comes before queuing because another thread may
     complete the IRP as soon as the lock is released. */
  IoMarkIrpPending(Irp);
  KeAcquireSpinLock(&SensorLock, &irql);
  InsertTailList(&PendingReads[pipe], &Irp->Tail.Overlay.ListEntry);
  IoSetCancelRoutine(Irp, CancelPendingRead);
  /* The IRP may have been cancelled before the routine was set, and then nobody would call it. If
     the routine can still be taken back, the read is ended here; if not, CancelPendingRead is
     already running and waits for SensorLock to remove the entry. */
  if (Irp->Cancel && IoSetCancelRoutine(Irp, NULL) != NULL) {
    RemoveEntryList(&Irp->Tail.Overlay.ListEntry);
    KeReleaseSpinLock(&SensorLock, irql);
    CompleteUrb(Irp, Urb, USBD_STATUS_CANCELED, STATUS_CANCELLED);
    return STATUS_PENDING;
  }
  /* The read filled can be an older one than the read just queued, so what follows works on filled
     and not on Irp, which may be gone once the lock is released. */
  filled = pipe == PIPE_BULK_IN ? FillBulkRead() : NULL;
  KeReleaseSpinLock(&SensorLock, irql);
  if (filled != NULL) {
    LogRequest(L"BULK_IN", 1, UrbOf(filled)->UrbBulkOrInterruptTransfer.TransferBufferLength, 0);
    CompleteUrb(filled, UrbOf(filled), USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  }
  return STATUS_PENDING;
}

/* ---- descriptors and configuration ------------------------------------------ */

static NTSTATUS GetDescriptor(PIRP Irp, PURB Urb) {
  struct _URB_CONTROL_DESCRIPTOR_REQUEST* request = &Urb->UrbControlDescriptorRequest;
  const UCHAR* source;
  ULONG size;
  LogRequest(L"GET_DESCRIPTOR", 2, request->DescriptorType, request->TransferBufferLength);
  if (request->DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
    source = DeviceDescriptor;
    size = sizeof DeviceDescriptor;
  } else if (request->DescriptorType == USB_CONFIGURATION_DESCRIPTOR_TYPE && request->Index == 0) {
    source = ConfigurationDescriptor;
    size = sizeof ConfigurationDescriptor;
  } else {
    /* Other descriptor types, string descriptors among them, and other configuration indexes are
       refused with a stall, as a device refuses a request it does not support. */
    return CompleteUrb(Irp, Urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
  }
  if (request->TransferBuffer == NULL) return CompleteUrb(Irp, Urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
  /* A short buffer gets the beginning and no error. A caller may thus ask for the 9-byte
     configuration header first, read the total length of 67 from it and ask again for the whole. */
  if (size > request->TransferBufferLength) size = request->TransferBufferLength;
  RtlCopyMemory(request->TransferBuffer, source, size);
  request->TransferBufferLength = size;
  return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

/* The endpoint descriptors of one interface setting, in order. */
static const UCHAR* FindInterface(UCHAR Number, UCHAR Alternate) {
  /* Steps from descriptor to descriptor by their length bytes and returns the interface descriptor
     itself, which the caller must step over to reach the endpoints. Interface 0 is found at offset
     9, interface 1 at 44. A zero length would not advance, so it ends the search. */
  ULONG at = 0;
  while (at + 2 <= sizeof ConfigurationDescriptor && ConfigurationDescriptor[at] != 0) {
    const UCHAR* d = ConfigurationDescriptor + at;
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && d[2] == Number && d[3] == Alternate) return d;
    at += d[0];
  }
  return NULL;
}

static int PipeOfEndpoint(UCHAR Address) {
  for (int i = 0; i < PIPE_COUNT; i++) {
    if (PipeEndpoints[i] == Address) return i;
  }
  return -1;
}

/* Walks the interface records the caller laid out one after another in the URB and fills in each
   from the configuration descriptor. The pipe handles given out here are the ones PipeOf later
   recognizes in transfers and pipe requests. */
static NTSTATUS SelectConfiguration(PIRP Irp, PURB Urb) {
  struct _URB_SELECT_CONFIGURATION* select = &Urb->UrbSelectConfiguration;
  PUCHAR end = (PUCHAR)Urb + select->Hdr.Length;
  PUSBD_INTERFACE_INFORMATION info = &select->Interface;
  /* A NULL descriptor asks for the device to be unconfigured. It is only logged and accepted;
     reads already waiting stay queued. */
  if (select->ConfigurationDescriptor == NULL) {
    LogRequest(L"SELECT_CONFIGURATION none", 0, 0, 0);
    return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  }
  /* The fixed part of a record must lie within the URB's stated length before its fields are read,
     and a record of length 0 would keep the loop on the same place. */
  while ((PUCHAR)info + FIELD_OFFSET(USBD_INTERFACE_INFORMATION, Pipes) <= end && info->Length != 0) {
    const UCHAR* descriptor = FindInterface(info->InterfaceNumber, info->AlternateSetting);
    const UCHAR* at;
    /* The caller has made room for NumberOfPipes pipes, so the count must equal the descriptor's.
       Records handled before a bad one remain filled in although the request fails. */
    if (descriptor == NULL || info->NumberOfPipes != descriptor[4]) {
      LogRequest(L"SELECT_CONFIGURATION bad interface pipes", 2, info->InterfaceNumber, info->NumberOfPipes);
      return CompleteUrb(Irp, Urb, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
    }
    info->Class = descriptor[5];
    info->SubClass = descriptor[6];
    info->Protocol = descriptor[7];
    /* The offset keeps the handle of interface 0 from being NULL: the two interfaces get 0x1000
       and 0x1001. No request handled in this driver looks at it. */
    info->InterfaceHandle = (USBD_INTERFACE_HANDLE)(ULONG_PTR)(0x1000 + info->InterfaceNumber);
    at = descriptor + descriptor[0];
    /* Class-specific descriptors may stand between an interface and its endpoints: for interface 0
       the search passes four of them, 19 bytes, before it meets endpoint 0x81. It has no bound of
       its own and relies on the descriptor holding as many endpoints as its interface states. */
    for (ULONG i = 0; i < info->NumberOfPipes; i++) {
      PUSBD_PIPE_INFORMATION pipe = &info->Pipes[i];
      int kind;
      while (at[1] != USB_ENDPOINT_DESCRIPTOR_TYPE) at += at[0];
      kind = PipeOfEndpoint(at[2]);
      pipe->EndpointAddress = at[2];
      pipe->PipeType = (USBD_PIPE_TYPE)(at[3] & 0x03);
      pipe->MaximumPacketSize = (USHORT)(at[4] | (at[5] << 8));
      pipe->Interval = at[6];
      pipe->PipeHandle = kind < 0 ? NULL : (USBD_PIPE_HANDLE)&PipeTokens[kind];
      /* A limit the caller has set is kept; only 0 is replaced. */
      if (pipe->MaximumTransferSize == 0) pipe->MaximumTransferSize = 4096;
      at += at[0];
    }
    info = (PUSBD_INTERFACE_INFORMATION)((PUCHAR)info + info->Length);
  }
  select->ConfigurationHandle = (USBD_CONFIGURATION_HANDLE)&ConfigurationToken;
  LogRequest(L"SELECT_CONFIGURATION", 1, select->ConfigurationDescriptor->bConfigurationValue, 0);
  return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

/* The control interface's class requests: line coding kept and given back,
 * control lines and breaks taken. */
static NTSTATUS ClassRequest(PIRP Irp, PURB Urb) {
  struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST* request = &Urb->UrbControlVendorClassRequest;
  BOOLEAN in = (request->TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
  LogRequest(L"CLASS", 2, request->Request, request->Value);
  /* The index names the interface, and only interface 0, the control interface, takes class
     requests. The request is logged before this test, so a refused one shows in the log too. */
  if (request->Index != 0) return CompleteUrb(Irp, Urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
  switch (request->Request) {
    case 0x20: /* set line coding */
      /* Setting takes exactly the 7 bytes of the structure, sent towards the device; getting,
         below, also accepts a shorter buffer and fills as much as it holds. */
      if (in || request->TransferBufferLength != sizeof LineCoding || request->TransferBuffer == NULL) break;
      RtlCopyMemory(LineCoding, request->TransferBuffer, sizeof LineCoding);
      return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case 0x21: /* get line coding */
      if (!in || request->TransferBuffer == NULL) break;
      if (request->TransferBufferLength > sizeof LineCoding) request->TransferBufferLength = sizeof LineCoding;
      RtlCopyMemory(request->TransferBuffer, LineCoding, request->TransferBufferLength);
      return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    case 0x22: /* set control line state */
    case 0x23: /* send break */
      if (request->TransferBufferLength != 0) break;
      return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    default:
      break;
  }
  /* Each break above arrives here, so a known request with the wrong direction, length or buffer
     stalls just as an unknown one does. */
  return CompleteUrb(Irp, Urb, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
}

static NTSTATUS PipeRequest(PIRP Irp, PURB Urb) {
  int pipe = PipeOf(Urb->UrbPipeRequest.PipeHandle);
  USHORT function = Urb->UrbHeader.Function;
  /* The endpoint address is logged, such as "ABORT_PIPE 82" for bulk IN, and 0 when the handle is
     not one of ours. */
  LogRequest(function == URB_FUNCTION_ABORT_PIPE ? L"ABORT_PIPE" : L"RESET_PIPE", 1,
             pipe < 0 ? 0 : PipeEndpoints[pipe], 0);
  if (pipe < 0) return CompleteUrb(Irp, Urb, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
  /* The waiting reads are ended before the abort itself completes. A reset has nothing to clear in
     this sensor and only succeeds. */
  if (function == URB_FUNCTION_ABORT_PIPE) AbortPipe(pipe);
  return CompleteUrb(Irp, Urb, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
}

/* Each handler called from here completes the IRP or, for a waiting read, queues it, so nothing
   may touch the IRP after the call. */
static NTSTATUS SubmitUrb(PIRP Irp) {
  PURB urb = UrbOf(Irp);
  /* Without a URB there is nowhere to put a USB status, so CompleteUrb cannot be used. */
  if (urb == NULL) return CompleteIrp(Irp, STATUS_INVALID_PARAMETER, 0);
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: return GetDescriptor(Irp, urb);
    case URB_FUNCTION_SELECT_CONFIGURATION: return SelectConfiguration(Irp, urb);
    case URB_FUNCTION_CLASS_INTERFACE: return ClassRequest(Irp, urb);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return Transfer(Irp, urb);
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE:
    case URB_FUNCTION_SYNC_RESET_PIPE: return PipeRequest(Irp, urb);
    default:
      LogRequest(L"URB refused", 1, urb->UrbHeader.Function, 0);
      return CompleteUrb(Irp, urb, USBD_STATUS_INVALID_URB_FUNCTION, STATUS_INVALID_PARAMETER);
  }
}

/* ---- the child's Plug and Play ---------------------------------------------- */

static NTSTATUS CopyText(PIRP Irp, const WCHAR* Text, ULONG Bytes) {
  /* The Plug and Play manager frees the text it receives, so it must be given a pool copy and not
     the literal. Bytes has to include the terminators. */
  PWCHAR copy = (PWCHAR)ExAllocatePoolWithTag(PagedPool, Bytes, BUS_TAG);
  if (copy == NULL) return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
  RtlCopyMemory(copy, Text, Bytes);
  return CompleteIrp(Irp, STATUS_SUCCESS, (ULONG_PTR)copy);
}

static NTSTATUS ChildQueryId(PIRP Irp, BUS_QUERY_ID_TYPE Type) {
  switch (Type) {
    case BusQueryDeviceID: return CopyText(Irp, SENSOR_DEVICE_ID, sizeof SENSOR_DEVICE_ID);
    case BusQueryHardwareIDs: return CopyText(Irp, SENSOR_HARDWARE_IDS, sizeof SENSOR_HARDWARE_IDS);
    case BusQueryCompatibleIDs: return CopyText(Irp, SENSOR_COMPATIBLE_IDS, sizeof SENSOR_COMPATIBLE_IDS);
    case BusQueryInstanceID: return CopyText(Irp, SENSOR_INSTANCE, sizeof SENSOR_INSTANCE);
    /* An ID type not known here goes back with the status it came with, which is how a bus driver
       leaves a Plug and Play request it does not handle. */
    default: return CompleteIrp(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
  }
}

/* The child is the bottom of its device stack, so each request is completed here and none is
   passed on. */
static NTSTATUS ChildPnp(PDEVICE_OBJECT Device, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PBUS_EXTENSION extension = (PBUS_EXTENSION)Device->DeviceExtension;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      LogRequest(L"PNP START_DEVICE", 0, 0, 0);
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_QUERY_ID:
      return ChildQueryId(Irp, stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_TEXT:
      if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription) {
        return CopyText(Irp, SENSOR_TEXT, sizeof SENSOR_TEXT);
      }
      return CompleteIrp(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    case IRP_MN_QUERY_CAPABILITIES: {
      /* The structure belongs to the sender; only the members set here are changed and the others
         keep their values. */
      PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
      caps->Removable = TRUE;
      caps->UniqueID = TRUE;
      caps->SurpriseRemovalOK = TRUE;
      caps->DeviceWake = PowerDeviceD2;
      caps->SystemWake = PowerSystemSleeping1;
      caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
      for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; s++) caps->DeviceState[s] = PowerDeviceD3;
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
        PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(PagedPool, sizeof *relations, BUS_TAG);
        if (relations == NULL) return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        relations->Count = 1;
        relations->Objects[0] = Device;
        /* The receiver of the relations drops one reference on each object listed, so one has to
           be taken for it. The same holds for the bus relations in BusPnp. */
        ObReferenceObject(Device);
        return CompleteIrp(Irp, STATUS_SUCCESS, (ULONG_PTR)relations);
      }
      return CompleteIrp(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    case IRP_MN_REMOVE_DEVICE:
      LogRequest(L"PNP REMOVE_DEVICE", 0, 0, 0);
      /* The interrupt read in particular would otherwise wait on, since no data ever comes for it.
         The device object itself is not deleted here but when the bus is removed, in BusPnp. */
      for (int i = 0; i < PIPE_COUNT; i++) AbortPipe(i);
      extension->ChildRemoved = TRUE;
      return CompleteIrp(Irp, STATUS_SUCCESS, 0);
    default:
      return CompleteIrp(Irp, Irp->IoStatus.Status, Irp->IoStatus.Information);
  }
}

/* ---- the bus's own Plug and Play -------------------------------------------- */

static NTSTATUS NTAPI SignalStarted(PDEVICE_OBJECT Device, PIRP Irp, PVOID Context) {
  KeSetEvent((PKEVENT)Context, IO_NO_INCREMENT, FALSE);
  /* Stops the completion so that ForwardAndWait gets the IRP back and can still use it; its caller
     then has to complete it. */
  return STATUS_MORE_PROCESSING_REQUIRED;
}

/* Sends the request to the lower driver first and returns only when that has finished with it, as
   a start needs: the bus may use its device only after the drivers below have started it. */
static NTSTATUS ForwardAndWait(PBUS_EXTENSION Extension, PIRP Irp) {
  KEVENT done;
  NTSTATUS status;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IoCopyCurrentIrpStackLocationToNext(Irp);
  IoSetCompletionRoutine(Irp, SignalStarted, &done, TRUE, TRUE, TRUE);
  status = IoCallDriver(Extension->LowerDevice, Irp);
  /* The event lives on this stack, so the function must not return while the lower driver still
     holds the IRP. STATUS_PENDING is no result; the real one is read from the IRP after the wait. */
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, NULL);
    status = Irp->IoStatus.Status;
  }
  return status;
}

static NTSTATUS CreateChild(PDEVICE_OBJECT Bus) {
  PBUS_EXTENSION bus = (PBUS_EXTENSION)Bus->DeviceExtension;
  UNICODE_STRING name;
  PDEVICE_OBJECT child;
  NTSTATUS status;
  /* A physical device object needs a name. As this one is fixed, a second bus device started
     beside the first fails here with a name collision. */
  RtlInitUnicodeString(&name, L"\\Device\\OrvWineSensor0");
  status = IoCreateDevice(Bus->DriverObject, sizeof(BUS_EXTENSION), &name, FILE_DEVICE_UNKNOWN,
                          0, FALSE, &child);
  if (!NT_SUCCESS(status)) return status;
  RtlZeroMemory(child->DeviceExtension, sizeof(BUS_EXTENSION));
  ((PBUS_EXTENSION)child->DeviceExtension)->IsChild = TRUE;
  child->Flags |= DO_POWER_PAGABLE;
  /* The system clears this flag only for devices created in DriverEntry. Left set, it would keep
     other drivers from attaching to the child. */
  child->Flags &= ~DO_DEVICE_INITIALIZING;
  bus->Child = child;
  return STATUS_SUCCESS;
}

static NTSTATUS BusPnp(PDEVICE_OBJECT Device, PIRP Irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  PBUS_EXTENSION extension = (PBUS_EXTENSION)Device->DeviceExtension;
  NTSTATUS status;
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = ForwardAndWait(extension, Irp);
      /* A device can be stopped and started again; the test keeps the one child instead of making
         a second. */
      if (NT_SUCCESS(status) && extension->Child == NULL) {
        status = CreateChild(Device);
        LogRequest(L"PNP BUS_START", 1, (ULONG)status, 0);
      }
      /* ForwardAndWait has taken the IRP back, so it must be completed here, and with the status
         of CreateChild if that failed. */
      CompleteIrp(Irp, status, 0);
      /* Makes the Plug and Play manager ask for the bus relations again, which brings it to the
         case below and so to the new child. */
      if (NT_SUCCESS(status)) IoInvalidateDeviceRelations(extension->LowerDevice, BusRelations);
      return status;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
      if (stack->Parameters.QueryDeviceRelations.Type == BusRelations) {
        ULONG count = (extension->Child != NULL && !extension->ChildRemoved) ? 1 : 0;
        PDEVICE_RELATIONS relations = (PDEVICE_RELATIONS)ExAllocatePoolWithTag(
            PagedPool, sizeof(DEVICE_RELATIONS) + sizeof(PDEVICE_OBJECT), BUS_TAG);
        if (relations == NULL) return CompleteIrp(Irp, STATUS_INSUFFICIENT_RESOURCES, 0);
        relations->Count = count;
        if (count) {
          relations->Objects[0] = extension->Child;
          ObReferenceObject(extension->Child);
        }
        LogRequest(L"PNP BUS_RELATIONS", 1, count, 0);
        /* The answer is set and the request then goes on down the stack, as a function driver must
           do with a query it has answered; only a failed allocation completes it here. */
        Irp->IoStatus.Status = STATUS_SUCCESS;
        Irp->IoStatus.Information = (ULONG_PTR)relations;
      }
      break;
    /* The request goes down while this device is still attached. Only after that are the child
       deleted, the device detached and the device itself deleted; its extension is gone after the
       last step. */
    case IRP_MN_REMOVE_DEVICE: {
      PDEVICE_OBJECT lower = extension->LowerDevice;
      Irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(Irp);
      status = IoCallDriver(lower, Irp);
      if (extension->Child != NULL) IoDeleteDevice(extension->Child);
      IoDetachDevice(lower);
      IoDeleteDevice(Device);
      return status;
    }
    default:
      break;
  }
  IoSkipCurrentIrpStackLocation(Irp);
  return IoCallDriver(extension->LowerDevice, Irp);
}

static NTSTATUS NTAPI BusDispatchPnp(PDEVICE_OBJECT Device, PIRP Irp) {
  PBUS_EXTENSION extension = (PBUS_EXTENSION)Device->DeviceExtension;
  return extension->IsChild ? ChildPnp(Device, Irp) : BusPnp(Device, Irp);
}

static NTSTATUS NTAPI BusDispatchPower(PDEVICE_OBJECT Device, PIRP Irp) {
  PBUS_EXTENSION extension = (PBUS_EXTENSION)Device->DeviceExtension;
  /* On the systems that need this call it has to come while the IRP still points to this driver's
     stack location, so it stands before both the completion and the skip. Without it the next
     power IRP would be held back. */
  PoStartNextPowerIrp(Irp);
  if (extension->IsChild) return CompleteIrp(Irp, STATUS_SUCCESS, 0);
  IoSkipCurrentIrpStackLocation(Irp);
  return PoCallDriver(extension->LowerDevice, Irp);
}

static NTSTATUS NTAPI BusDispatchInternal(PDEVICE_OBJECT Device, PIRP Irp) {
  PBUS_EXTENSION extension = (PBUS_EXTENSION)Device->DeviceExtension;
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
  /* Only the child speaks USB; internal requests sent to the bus device belong to the driver
     below. */
  if (!extension->IsChild) {
    IoSkipCurrentIrpStackLocation(Irp);
    return IoCallDriver(extension->LowerDevice, Irp);
  }
  if (stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) return SubmitUrb(Irp);
  LogRequest(L"INTERNAL refused", 1, stack->Parameters.DeviceIoControl.IoControlCode, 0);
  return CompleteIrp(Irp, STATUS_NOT_SUPPORTED, 0);
}

static NTSTATUS NTAPI BusDispatchCreateClose(PDEVICE_OBJECT Device, PIRP Irp) {
  return CompleteIrp(Irp, STATUS_SUCCESS, 0);
}

static NTSTATUS NTAPI BusAddDevice(PDRIVER_OBJECT Driver, PDEVICE_OBJECT Root) {
  PDEVICE_OBJECT device;
  PBUS_EXTENSION extension;
  NTSTATUS status = IoCreateDevice(Driver, sizeof(BUS_EXTENSION), NULL, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  extension = (PBUS_EXTENSION)device->DeviceExtension;
  RtlZeroMemory(extension, sizeof *extension);
  /* Puts the bus device on top of the root device's stack. What is returned is the device to which
     the Plug and Play, power and internal requests are forwarded. */
  extension->LowerDevice = IoAttachDeviceToDeviceStack(device, Root);
  device->Flags |= DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  LogRequest(L"PNP BUS_ADD_DEVICE", 0, 0, 0);
  return STATUS_SUCCESS;
}

static VOID NTAPI BusUnload(PDRIVER_OBJECT Driver) {
  if (ParametersPath.Buffer != NULL) ExFreePoolWithTag(ParametersPath.Buffer, BUS_TAG);
  /* WriteLog takes NULL as "no place to write", so a freed path is not used again. */
  ParametersPath.Buffer = NULL;
}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT Driver, PUNICODE_STRING RegistryPath) {
  static const WCHAR parameters[] = L"\\Parameters";
  /* The path's length leaves out a terminator and sizeof parameters includes one, so the joined
     path fits with its zero: a path of 100 bytes gives 100 + 24 = 124. The zero is needed because
     the registry routines get the buffer as a plain string. */
  USHORT bytes = (USHORT)(RegistryPath->Length + sizeof parameters);
  /* The lock and the lists must be ready before the first log entry and the first request.
     WriteLog below already takes the lock. */
  KeInitializeSpinLock(&SensorLock);
  for (int i = 0; i < PIPE_COUNT; i++) InitializeListHead(&PendingReads[i]);
  ParametersPath.Buffer = (PWCH)ExAllocatePoolWithTag(PagedPool, bytes, BUS_TAG);
  if (ParametersPath.Buffer == NULL) return STATUS_INSUFFICIENT_RESOURCES;
  ParametersPath.Length = 0;
  ParametersPath.MaximumLength = bytes;
  RtlCopyUnicodeString(&ParametersPath, RegistryPath);
  RtlAppendUnicodeToString(&ParametersPath, parameters);
  RtlCreateRegistryKey(RTL_REGISTRY_ABSOLUTE, ParametersPath.Buffer);
  RequestLogLength = 0;
  /* Writes the still empty log, so that entries left in the registry by an earlier load are not
     read as this one's. */
  WriteLog();

  Driver->MajorFunction[IRP_MJ_CREATE] = BusDispatchCreateClose;
  Driver->MajorFunction[IRP_MJ_CLOSE] = BusDispatchCreateClose;
  Driver->MajorFunction[IRP_MJ_PNP] = BusDispatchPnp;
  Driver->MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
  Driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatchInternal;
  Driver->DriverExtension->AddDevice = BusAddDevice;
  Driver->DriverUnload = BusUnload;
  return STATUS_SUCCESS;
}
