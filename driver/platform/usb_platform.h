// USB: descriptors, USB request blocks (URB), pipe information, USBD status codes and the USBD routines.
#pragma once
#include "nt_base.h"

// Work on a device starts with its descriptors: they are read with a descriptor URB, parsed, and
// turned into a select-configuration URB, whose completed pipe records supply the handles that
// later transfers and pipe requests name. Each request is one URB, a common header followed by the
// form its function code selects; the caller fills it, often through a builder macro, submits it
// with IOCTL_INTERNAL_USB_SUBMIT_URB and reads the outcome from the header. The stack reads these
// structures by offset, so field order and size are fixed, and the static assertions guard many of
// them.
struct _MDL;

// ---- descriptors, as they travel on the wire ------------------------------
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

// Bits of the configuration's bmAttributes. The mask joins the two power bits and leaves remote
// wakeup out: 0xA0 masked gives 0x80, bus powered, while the 0x20 needs its own test.
#define USB_CONFIG_POWERED_MASK 0xC0
#define USB_CONFIG_BUS_POWERED 0x80
#define USB_CONFIG_SELF_POWERED 0x40
#define USB_CONFIG_REMOTE_WAKEUP 0x20

#define USB_ENDPOINT_DIRECTION_MASK 0x80
// The two tests differ in what they yield: for address 0x81, OUT gives 0 and IN gives 0x80, not 1.
// Use IN as a condition; comparing it with TRUE, or storing it in a one-bit field, loses the
// answer.
#define USB_ENDPOINT_DIRECTION_OUT(addr) (!((addr) & USB_ENDPOINT_DIRECTION_MASK))
#define USB_ENDPOINT_DIRECTION_IN(addr) ((addr) & USB_ENDPOINT_DIRECTION_MASK)
// Mask bmAttributes before comparing it with a type, because isochronous endpoints use higher bits
// for synchronisation and usage.
#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03

#pragma pack(push, 1)
// The prefix shared by all descriptors, which lets a walker read the type and step bLength bytes
// ahead without knowing the rest. A walker has to stop on a bLength of 0, which would leave it in
// place forever.
typedef struct _USB_COMMON_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
} USB_COMMON_DESCRIPTOR, *PUSB_COMMON_DESCRIPTOR;

typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Binary-coded decimal, so 0x0110 reads as 1.10 and 0x0200 as 2.00.
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  // This and the next two fields are string descriptor indexes, not text; 0 means the device has
  // no such string.
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Bytes of this descriptor plus the interface, endpoint and other descriptors that follow it.
  // The full size is unknown until this field arrives, so a reader usually asks for the 9 fixed
  // bytes first, then for wTotalLength bytes.
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  // In units of 2 mA up to high speed: 50 means 100 mA.
  UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  // Descriptors with the same bInterfaceNumber and different values here are alternatives for one
  // interface, so counting descriptors may give more than bNumInterfaces.
  UCHAR bAlternateSetting;
  // Endpoint 0 is not counted, so 0 is a valid value.
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  // Number in the low four bits, direction in the top bit: 0x82 is endpoint 2, IN, and differs
  // from 0x02, endpoint 2, OUT.
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  // The size is in the low 11 bits; high-speed periodic endpoints use bits 11 and 12 for extra
  // transactions per microframe.
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)

// Packing matters for two of these: with natural alignment the configuration descriptor would grow
// from 9 to 10 bytes and the endpoint descriptor from 7 to 8, and sizeof would no longer match the
// wire.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18, "device descriptor is 18 bytes");
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9, "configuration descriptor is 9 bytes");
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9, "interface descriptor is 9 bytes");
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7, "endpoint descriptor is 7 bytes");

// ---- USBD status ---------------------------------------------------------
typedef LONG USBD_STATUS;

// A sign test only, so it also holds for USBD_STATUS_PENDING (0x40000000). Where a request may
// still be in progress, test USBD_PENDING as well.
#define USBD_SUCCESS(Status) ((USBD_STATUS)(Status) >= 0)
#define USBD_PENDING(Status) ((ULONG)(Status) >> 30 == 1)
#define USBD_ERROR(Status) ((USBD_STATUS)(Status) < 0)
// The top two bits give the class. The cast to ULONG is needed: 0xC0000004 shifted right by 30
// gives 3 unsigned, but as a signed LONG the sign would be carried down and give -1. Halted codes
// also satisfy USBD_ERROR.
#define USBD_HALTED(Status) ((ULONG)(Status) >> 30 == 3)

#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_PENDING ((USBD_STATUS)0x40000000L)
#define USBD_STATUS_ERROR ((USBD_STATUS)0x80000000L)
#define USBD_STATUS_HALTED ((USBD_STATUS)0xC0000000L)

#define USBD_STATUS_CRC ((USBD_STATUS)0xC0000001L)
#define USBD_STATUS_BTSTUFF ((USBD_STATUS)0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH ((USBD_STATUS)0xC0000003L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE ((USBD_STATUS)0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID ((USBD_STATUS)0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN ((USBD_STATUS)0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN ((USBD_STATUS)0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN ((USBD_STATUS)0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN ((USBD_STATUS)0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED ((USBD_STATUS)0xC000000FL)
#define USBD_STATUS_FIFO ((USBD_STATUS)0xC0000010L)
#define USBD_STATUS_ENDPOINT_HALTED ((USBD_STATUS)0xC0000030L)
// Codes that start with 0x8 are errors without the halted bits: USBD_ERROR holds for them and
// USBD_HALTED does not.
#define USBD_STATUS_NO_MEMORY ((USBD_STATUS)0x80000100L)
#define USBD_STATUS_INVALID_URB_FUNCTION ((USBD_STATUS)0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER ((USBD_STATUS)0x80000300L)
#define USBD_STATUS_ERROR_BUSY ((USBD_STATUS)0x80000400L)
#define USBD_STATUS_REQUEST_FAILED ((USBD_STATUS)0x80000500L)
#define USBD_STATUS_INVALID_PIPE_HANDLE ((USBD_STATUS)0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH ((USBD_STATUS)0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR ((USBD_STATUS)0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER ((USBD_STATUS)0x80000900L)
#define USBD_STATUS_BAD_START_FRAME ((USBD_STATUS)0xC0000A00L)
#define USBD_STATUS_NOT_SUPPORTED ((USBD_STATUS)0xC0000E00L)
#define USBD_STATUS_TIMEOUT ((USBD_STATUS)0xC0006000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)
// Carries the halted bits, so USBD_HALTED holds for a cancelled transfer too. Compare with this
// value first where cancellation and a stall are handled differently.
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)

// ---- pipes and interfaces --------------------------------------------------
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

// The values equal the endpoint type bits, so bmAttributes & USB_ENDPOINT_TYPE_MASK converts
// directly: 0x02 is bulk in both.
typedef enum _USBD_PIPE_TYPE {
  UsbdPipeTypeControl = 0,
  UsbdPipeTypeIsochronous = 1,
  UsbdPipeTypeBulk = 2,
  UsbdPipeTypeInterrupt = 3,
} USBD_PIPE_TYPE;

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 4096u
// Set in PipeFlags before selecting, it makes the record's MaximumPacketSize an input that
// overrides the endpoint descriptor's value.
#define USBD_PF_CHANGE_MAX_PACKET 0x00000001u

// Part input, part result: the caller may set MaximumTransferSize and PipeFlags before the
// configuration is selected, and the stack fills in the endpoint's properties and PipeHandle. The
// handle is usable only after the request succeeds.
typedef struct _USBD_PIPE_INFORMATION {
  USHORT MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  USBD_PIPE_TYPE PipeType;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG MaximumTransferSize;
  ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

// A record of variable length. In a select-configuration URB the records lie back to back, so the
// next one is found by adding Length bytes, not by indexing an array of this type.
typedef struct _USBD_INTERFACE_INFORMATION {
  USHORT Length;  // of this record, with every pipe record
  UCHAR InterfaceNumber;
  UCHAR AlternateSetting;
  UCHAR Class;
  UCHAR SubClass;
  UCHAR Protocol;
  UCHAR Reserved;
  USBD_INTERFACE_HANDLE InterfaceHandle;
  ULONG NumberOfPipes;
  // Declared with one element but holds NumberOfPipes of them; sizeof of the record therefore
  // already includes one pipe.
  USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

// Pairs a wanted interface with the record made for it. The array needs one entry more than there
// are interfaces, for the terminator: two interfaces take three entries.
typedef struct _USBD_INTERFACE_LIST_ENTRY {
  PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor;
  PUSBD_INTERFACE_INFORMATION Interface;
} USBD_INTERFACE_LIST_ENTRY, *PUSBD_INTERFACE_LIST_ENTRY;

// Takes away the one pipe that sizeof already includes. On 32-bit, three endpoints give 36 + 60 -
// 20 = 76 bytes, and an interface without endpoints gives 16, just the part before Pipes.
#define GET_USBD_INTERFACE_SIZE(numEndpoints)                                      \
  (sizeof(USBD_INTERFACE_INFORMATION) + (sizeof(USBD_PIPE_INFORMATION) * (numEndpoints)) - \
   sizeof(USBD_PIPE_INFORMATION))

// ---- URB function codes ----------------------------------------------------
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
// Uses the pipe request form. Transfers outstanding on the pipe complete with
// USBD_STATUS_CANCELED.
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_TAKE_FRAME_LENGTH_CONTROL 0x0003
#define URB_FUNCTION_RELEASE_FRAME_LENGTH_CONTROL 0x0004
#define URB_FUNCTION_GET_FRAME_LENGTH 0x0005
#define URB_FUNCTION_SET_FRAME_LENGTH 0x0006
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
// Uses the pipe request form and clears a halt on both sides: the host's pipe state and the
// device's endpoint. No transfer should be outstanding on the pipe when it is sent.
#define URB_FUNCTION_RESET_PIPE 0x001E
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
// The two halves of a pipe reset: this one resets the host's side without a request to the device,
// and the next clears the device's endpoint stall without touching the host's side.
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// ---- transfer flags --------------------------------------------------------
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
// Mask for bit 0 of TransferFlags, whose value is one of the two directions above: flags of 0x3
// mean IN with short transfers accepted.
#define USBD_TRANSFER_DIRECTION 0x00000001u
// Lets an IN transfer that ends with fewer bytes than asked for complete as a success; the caller
// then has to read the actual count from TransferBufferLength.
#define USBD_SHORT_TRANSFER_OK 0x00000002u
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004u
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008u
#define USBD_TRANSFER_DIRECTION_FLAG(flags) ((flags) & USBD_TRANSFER_DIRECTION)

// ---- internal control codes of the USB stack -------------------------------
// Device type FILE_DEVICE_USB (0x22), METHOD_NEITHER, FILE_ANY_ACCESS.
#define IOCTL_INTERNAL_USB_SUBMIT_URB 0x00220003u
// The low two bits are the method (3, METHOD_NEITHER) and the function number sits above them:
// 0x07 is function 1 and 0x13 is function 4.
#define IOCTL_INTERNAL_USB_RESET_PORT 0x00220007u
#define IOCTL_INTERNAL_USB_GET_PORT_STATUS 0x00220013u

// ---- USB request blocks ----------------------------------------------------
struct _URB;

// Comes first in each form, so it can be read before the form is known. The caller sets Length and
// Function, the stack sets Status, and the device handle and flags belong to the stack. Length is
// 16 bits wide, which bounds the size of a form.
struct _URB_HEADER {
  USHORT Length;    // of the whole URB form
  USHORT Function;  // URB_FUNCTION_*
  USBD_STATUS Status;
  PVOID UsbdDeviceHandle;
  ULONG UsbdFlags;
};

// Host controller working space inside the transfer forms.
struct _URB_HCD_AREA {
  // Left alone by the caller, but its size counts: 32 bytes on 32-bit and 64 on 64-bit, ahead of
  // the fields that follow it in the control forms.
  PVOID Reserved8[8];
};

// Its sizeof covers one interface with one pipe. More pipes or interfaces extend the URB past the
// end of this structure, so it has to be allocated for the actual records and Length set to match.
struct _URB_SELECT_CONFIGURATION {
  struct _URB_HEADER Hdr;
  PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;  // none: unconfigure
  USBD_CONFIGURATION_HANDLE ConfigurationHandle;
  USBD_INTERFACE_INFORMATION Interface;  // first of the interface records
};

struct _URB_PIPE_REQUEST {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG Reserved;
};

// Describes a standard descriptor request. DescriptorType and Index form the high and low byte of
// the setup packet's value, so type 3 with index 2 travels as 0x0302; LanguageId becomes its index
// field and matters for string descriptors.
struct _URB_CONTROL_DESCRIPTOR_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG Reserved0;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  USHORT Reserved1;
  UCHAR Index;
  UCHAR DescriptorType;
  USHORT LanguageId;
  USHORT Reserved2;
};

// One form for vendor and class requests; the function code says which of the two it is and
// whether it addresses the device, an interface, an endpoint or another recipient. Request, Value
// and Index go into the setup packet, and TransferFlags gives the direction of the data stage.
struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
  struct _URB_HEADER Hdr;
  PVOID Reserved;
  ULONG TransferFlags;
  ULONG TransferBufferLength;
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
  UCHAR RequestTypeReservedBits;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Reserved1;
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
  struct _URB_HEADER Hdr;
  USBD_PIPE_HANDLE PipeHandle;
  ULONG TransferFlags;
  ULONG TransferBufferLength;  // in: room or bytes to send; out: bytes moved
  // The data is given either by this address or by the MDL in the next field, with the other left
  // null. The memory must stay valid until the URB completes.
  PVOID TransferBuffer;
  struct _MDL* TransferBufferMDL;
  struct _URB* UrbLink;
  struct _URB_HCD_AREA hca;
};

// A union, so sizeof(URB) is that of its largest form, 80 bytes on 32-bit. It doesn't bound a
// select-configuration request: one interface with three pipes takes 24 + 76 = 100 bytes there.
typedef struct _URB {
  union {
    struct _URB_HEADER UrbHeader;
    struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
    struct _URB_PIPE_REQUEST UrbPipeRequest;
    struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
    struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
  };
} URB, *PURB;

#if __SIZEOF_POINTER__ == 4
static_assert(sizeof(struct _URB_HEADER) == 16, "URB header is 16 bytes on 32-bit");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 24, "pipe request is 24 bytes on 32-bit");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 20, "pipe information is 20 bytes on 32-bit");
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 36, "interface information is 36 bytes on 32-bit");
static_assert(sizeof(struct _URB_SELECT_CONFIGURATION) == 60, "select configuration is 60 bytes on 32-bit");
static_assert(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER) == 72, "transfer is 72 bytes on 32-bit");
static_assert(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST) == 80, "class request is 80 bytes on 32-bit");
static_assert(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) == 80, "descriptor request is 80 bytes on 32-bit");
#else
// Larger than on 32-bit by more than the wider pointers: the header's fields end at 20 bytes and
// are padded to 24 so that a pointer can follow, and the pipe request is padded from 36 to 40.
static_assert(sizeof(struct _URB_HEADER) == 24, "URB header is 24 bytes on 64-bit");
static_assert(sizeof(struct _URB_PIPE_REQUEST) == 40, "pipe request is 40 bytes on 64-bit");
static_assert(sizeof(USBD_PIPE_INFORMATION) == 24, "pipe information is 24 bytes on 64-bit");
#endif

// ---- URB builders ----------------------------------------------------------
#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, \
                                     transferBuffer, transferBufferMDL, transferBufferLength,  \
                                     link)                                                     \
  do {                                                                                         \
    (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                       \
    (urb)->UrbHeader.Length = (USHORT)(length);                                                \
    (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);          \
    (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                \
    (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                      \
    (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                      \
    (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                              \
    (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                              \
    (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                       \
  } while (0)

// Fills fields and submits nothing. Status, the reserved fields and the host controller area keep
// what they held, so the URB is normally zeroed first. The urb argument is evaluated once per
// assignment and must have no side effects; the do/while makes the macro a single statement under
// an if.
#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer,     \
                                               transferBufferMDL, transferBufferLength,     \
                                               transferFlags, link)                         \
  do {                                                                                       \
    (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                     \
    (urb)->UrbHeader.Length = (USHORT)(length);                                              \
    (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                             \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);         \
    (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);               \
    (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                     \
    (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                       \
    (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                      \
  } while (0)

// The cmd argument is the function code, so the macro serves class requests as well as vendor
// ones. A request without a data stage passes a length of 0 and null for both buffer and MDL.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, \
                              index, transferBuffer, transferBufferMDL, transferBufferLength, \
                              link)                                                          \
  do {                                                                                        \
    (urb)->UrbHeader.Function = (cmd);                                                        \
    (urb)->UrbHeader.Length = (USHORT)(length);                                               \
    (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);        \
    (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);              \
    (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                    \
    (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);             \
    (urb)->UrbControlVendorClassRequest.Request = (request);                                  \
    (urb)->UrbControlVendorClassRequest.Value = (value);                                      \
    (urb)->UrbControlVendorClassRequest.Index = (index);                                      \
    (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                      \
    (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                     \
  } while (0)

// Sets no interface records: they must be in place already, and length must cover them. A null
// descriptor asks for the unconfigured state, after which the old pipe handles are no longer
// valid.
#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor) \
  do {                                                                           \
    (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;               \
    (urb)->UrbHeader.Length = (USHORT)(length);                                  \
    (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
  } while (0)

// ---- USBD routines ---------------------------------------------------------
// The first descriptor of the given type at or after StartPosition, within the
// buffer's TotalLength bytes; none when there is no such descriptor.
EXTERN_C PUSB_COMMON_DESCRIPTOR NTAPI USBD_ParseDescriptors(PVOID DescriptorBuffer,
                                                            ULONG TotalLength,
                                                            PVOID StartPosition,
                                                            LONG DescriptorType);

// The interface descriptor at or after StartPosition that matches every given
// value (-1 matches any), within the configuration's wTotalLength bytes.
EXTERN_C PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition,
    LONG InterfaceNumber, LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass,
    LONG InterfaceProtocol);

// A select-configuration URB from pool (freed with ExFreePool) for the interfaces
// of the list, which ends with an entry whose InterfaceDescriptor is none; each
// entry's Interface is pointed at its record inside the URB. None on failure.
EXTERN_C PURB NTAPI USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSBD_INTERFACE_LIST_ENTRY InterfaceList);
