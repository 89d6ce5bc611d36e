// The Windows side of the Wine tests: a program that runs the real
// OrvCoInstaller.dll and OrvPropertyPage.dll the way setup and Device Manager
// do, on a device information element it creates in the system's setup API,
// and prints what they left as "name=value" lines for the test to compare.
//
//   OrvWineHarness install INSTANCE_ID DESCRIPTION
//       DIF_INSTALLDEVICE (pre-processing, setup's own step, post-processing),
//       DIF_NEWDEVICEWIZARD_FINISHINSTALL, then DIF_REMOVE and the removal;
//       prints each call's result, "PortName", the friendly name and the port
//       database after the installation and after the removal.
//   OrvWineHarness page INSTANCE_ID DESCRIPTION OUT.png
//       asks the page provider for the device's pages, shows them with
//       PropertySheetA, prints the texts of controls 1000-1003 and saves the
//       page as a PNG image.
//   OrvWineHarness rtlquery
//       the registry query of the driver's entry asked of the system's ntdll
//       on a key with values missing; prints the status and what each entry got.
//   OrvWineHarness bus INF
//       creates the root device of the test bus driver and installs it from
//       INF (its service, the device's driver); prints each step's result.
//   OrvWineHarness unbus
//       removes the root devices of the test bus driver (DIF_REMOVE).
//   OrvWineHarness io PORT TEXT [WRITE_LIMIT_MS]
//       opens the port (\\.\COM<n> or \\.\TIV_USB<n>) for overlapped I/O,
//       writes TEXT and reads it back (a read time limit of half a second,
//       for the write the one given, none by default), the read even when the
//       write has not come back;
//       prints each step's result and what came back.
#include <windows.h>
#include <commctrl.h>
#include <prsht.h>
#include <setupapi.h>
#include <initguid.h>
#include <devguid.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// Two digits per byte without separators; a size of 0 prints just "name=".
void PrintHex(const char* name, const BYTE* data, DWORD size) {
  printf("%s=", name);
  for (DWORD i = 0; i < size; i++) printf("%02X", data[i]);
  printf("\n");
}

// A missing key prints "(no key)", while a key whose value cannot be read prints an empty list.
// That includes a value larger than the 512-byte buffer, for which the query fails.
void PrintPortDatabase(const char* name) {
  HKEY key;
  BYTE data[512];
  DWORD size = sizeof data;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter", 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    printf("%s=(no key)\n", name);
    return;
  }
  if (RegQueryValueExA(key, "ComDB", NULL, NULL, data, &size) != ERROR_SUCCESS) size = 0;
  RegCloseKey(key);
  PrintHex(name, data, size);
}

// The element means something only together with the set it was opened or created in, so the two
// travel as a pair. Install and Page destroy the set at the end of a full run.
struct Device {
  HDEVINFO set = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA element;
};

// Each run starts from a machine without the device: one an earlier run left
// behind is removed first.
bool CreateDevice(const char* instanceId, const char* description, Device* device) {
  device->set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_PORTS, NULL);
  if (device->set == INVALID_HANDLE_VALUE) return false;
  // The setup API checks this size and refuses an element where it is not filled in.
  device->element.cbSize = sizeof device->element;
  // Failing to open is the normal case of a device that does not exist. One that does exist must
  // go first, or creating the same instance ID below would fail.
  if (SetupDiOpenDeviceInfoA(device->set, instanceId, NULL, 0, &device->element)) {
    SetupDiRemoveDevice(device->set, &device->element);
  }
  if (!SetupDiCreateDeviceInfoA(device->set, instanceId, &GUID_DEVCLASS_PORTS, description, NULL, 0,
                                &device->element)) {
    printf("error=SetupDiCreateDeviceInfoA %lu\n", GetLastError());
    return false;
  }
  // Registering makes the new element a lasting device instance; the registry keys opened and
  // created for it later need that.
  if (!SetupDiRegisterDeviceInfo(device->set, &device->element, 0, NULL, NULL, NULL)) {
    printf("error=SetupDiRegisterDeviceInfo %lu\n", GetLastError());
    return false;
  }
  return true;
}

std::string TextPropertyOf(HDEVINFO set, SP_DEVINFO_DATA* element, DWORD property) {
  char text[512] = {};
  if (!SetupDiGetDeviceRegistryPropertyA(set, element, property, NULL, (BYTE*)text, sizeof text - 1, NULL)) {
    return "(none)";
  }
  return text;
}

std::string TextProperty(Device& device, DWORD property) { return TextPropertyOf(device.set, &device.element, property); }

std::string PortName(Device& device) {
  // DIREG_DEV is the device's hardware key, not the driver's software key that Install creates.
  // "(no key)" and "(none)" let the test tell a missing key from a missing value.
  HKEY key = SetupDiOpenDevRegKey(device.set, &device.element, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
  if (key == INVALID_HANDLE_VALUE) return "(no key)";
  char text[64] = {};
  DWORD size = sizeof text - 1;
  std::string result = "(none)";
  if (RegQueryValueExA(key, "PortName", NULL, NULL, (BYTE*)text, &size) == ERROR_SUCCESS) result = text;
  RegCloseKey(key);
  return result;
}

typedef DWORD(WINAPI* CoInstallerEntry)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// Makes one co-installer call with a freshly zeroed context, so PrivateData starts as null in
// pre-processing and post-processing alike. The result is printed for the test to judge; Install
// goes on whatever it is.
DWORD Call(CoInstallerEntry entry, const char* name, DI_FUNCTION function, Device& device, BOOL post,
           DWORD installResult) {
  COINSTALLER_CONTEXT_DATA context;
  memset(&context, 0, sizeof context);
  context.PostProcessing = post;
  context.InstallResult = installResult;
  DWORD result = entry(function, device.set, &device.element, &context);
  printf("call.%s=%lu\n", name, result);
  return result;
}

int Install(const char* instanceId, const char* description) {
  HMODULE library = LoadLibraryA("OrvCoInstaller.dll");
  CoInstallerEntry entry = library ? (CoInstallerEntry)(void*)GetProcAddress(library, "OrvCoInstaller") : NULL;
  // A missing DLL and a missing export both end here, before a device is created.
  if (entry == NULL) {
    printf("error=OrvCoInstaller.dll not loaded (%lu)\n", GetLastError());
    return 1;
  }
  Device device;
  if (!CreateDevice(instanceId, description, &device)) return 1;
  // The baseline: set against the later two prints, it shows what the installation claimed and
  // whether the removal gave it back.
  PrintPortDatabase("comdb.before");

  Call(entry, "install.pre", DIF_INSTALLDEVICE, device, FALSE, NO_ERROR);
  // Setup's own step: the function driver and the software key.
  const char service[] = "UsbTivOrv";
  // sizeof counts the terminating zero, which a registry string must include.
  SetupDiSetDeviceRegistryPropertyA(device.set, &device.element, SPDRP_SERVICE, (const BYTE*)service,
                                    sizeof service);
  // Creating the key is the whole purpose, so the handle is closed at once. Both this and the
  // service must be in place before the post-processing call, which comes after setup's own work.
  HKEY driverKey = SetupDiCreateDevRegKeyA(device.set, &device.element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, NULL, NULL);
  if (driverKey != INVALID_HANDLE_VALUE) RegCloseKey(driverKey);
  Call(entry, "install.post", DIF_INSTALLDEVICE, device, TRUE, NO_ERROR);
  Call(entry, "finish", DIF_NEWDEVICEWIZARD_FINISHINSTALL, device, FALSE, NO_ERROR);
  printf("installed.PortName=%s\n", PortName(device).c_str());
  printf("installed.FriendlyName=%s\n", TextProperty(device, SPDRP_FRIENDLYNAME).c_str());
  PrintPortDatabase("comdb.installed");

  // The co-installer is called while the device and its registry keys still exist, so it can still
  // look up what belongs to the device. SetupDiRemoveDevice then does the removal itself.
  Call(entry, "remove.pre", DIF_REMOVE, device, FALSE, NO_ERROR);
  printf("removed=%d\n", SetupDiRemoveDevice(device.set, &device.element) ? 1 : 0);
  PrintPortDatabase("comdb.removed");
  SetupDiDestroyDeviceInfoList(device.set);
  FreeLibrary(library);
  return 0;
}

// ---- the page ----------------------------------------------------------------

BOOL CALLBACK CollectPage(HPROPSHEETPAGE page, LPARAM parameter) {
  ((std::vector<HPROPSHEETPAGE>*)parameter)->push_back(page);
  // TRUE tells the provider that the page was accepted. The handles gathered here are passed on to
  // PropertySheetA.
  return TRUE;
}

// The CRC-32 that PNG uses, one table step per byte. The table is built on the first call; entry 1
// is nonzero once built, so it serves as the mark. The final inversion is left to the caller,
// which is why Chunk applies an XOR with 0xFFFFFFFF.
unsigned long Crc(const unsigned char* data, size_t size, unsigned long crc = 0xFFFFFFFFul) {
  static unsigned long table[256];
  if (table[1] == 0) {
    for (unsigned long n = 0; n < 256; n++) {
      unsigned long c = n;
      for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320ul ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  for (size_t i = 0; i < size; i++) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Most significant byte first, as PNG stores its numbers: a width of 640 becomes 00 00 02 80.
void Put32(std::vector<unsigned char>& out, unsigned long value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back((unsigned char)(value >> shift));
}

// The length counts the data alone, but the CRC covers the four type letters as well. The start is
// kept as an index because growing the vector may move its bytes. IEND has no data, so its CRC
// covers just the type.
void Chunk(std::vector<unsigned char>& out, const char* type, const std::vector<unsigned char>& data) {
  Put32(out, (unsigned long)data.size());
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  Put32(out, Crc(&out[start], out.size() - start) ^ 0xFFFFFFFFul);
}

// An RGB image as a PNG with stored (uncompressed) deflate blocks.
bool WritePng(const char* path, int width, int height, const std::vector<unsigned char>& rgb) {
  std::vector<unsigned char> raw;
  for (int y = 0; y < height; y++) {
    // Each row starts with filter type 0, meaning the bytes follow unchanged. A 2 by 2 image thus
    // gives 2 * (1 + 6) = 14 raw bytes.
    raw.push_back(0);
    raw.insert(raw.end(), rgb.begin() + (size_t)y * width * 3, rgb.begin() + (size_t)(y + 1) * width * 3);
  }
  std::vector<unsigned char> z = {0x78, 0x01};
  // A stored block holds at most 65535 bytes, so 70000 raw bytes make one block of 65535 with flag
  // 0 and a last one of 4465 with flag 1. The length and its complement follow, low byte first.
  // With no raw bytes, the at == 0 test still lets one empty final block through, and the break
  // below ends the loop.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    z.push_back(at + n == raw.size() ? 1 : 0);
    z.push_back((unsigned char)(n & 0xFF));
    z.push_back((unsigned char)(n >> 8));
    z.push_back((unsigned char)(~n & 0xFF));
    z.push_back((unsigned char)((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + at, raw.begin() + at + n);
    at += n;
    if (n == 0) break;
  }
  // Adler-32 over the uncompressed bytes, which closes the zlib stream. A single byte 5 gives a =
  // 6 and b = 6, so 0x00060006. Unlike the block lengths, it is written high byte first.
  unsigned long a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  Put32(z, (b << 16) | a);
  std::vector<unsigned char> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<unsigned char> header;
  Put32(header, width);
  Put32(header, height);
  // Eight bits per channel, colour type 2 (RGB), then the standard compression and filter methods
  // and no interlacing.
  header.insert(header.end(), {8, 2, 0, 0, 0});
  Chunk(png, "IHDR", header);
  Chunk(png, "IDAT", z);
  Chunk(png, "IEND", {});
  FILE* file = fopen(path, "wb");
  if (file == NULL) return false;
  bool ok = fwrite(png.data(), 1, png.size(), file) == png.size();
  // fclose comes first in the expression so that it runs even after a short write. Its result
  // counts because buffered bytes may fail to reach the disk only then.
  return fclose(file) == 0 && ok;
}

// The page as it is on the screen.
bool SavePage(HWND page, const char* path) {
  RECT rect;
  GetClientRect(page, &rect);
  // A client rectangle starts at 0,0, so right and bottom are the width and height.
  int width = rect.right, height = rect.bottom;
  if (width <= 0 || height <= 0) return false;
  HDC screen = GetDC(page);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info;
  memset(&info, 0, sizeof info);
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A negative height asks for rows from top to bottom, the order PNG needs; a positive one would
  // turn the image upside down.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  // At 32 bits per pixel the rows need no padding, so the loop below can index the pixels as one
  // run.
  info.bmiHeader.biBitCount = 32;
  void* bits = NULL;
  HBITMAP bitmap = CreateDIBSection(memory, &info, DIB_RGB_COLORS, &bits, NULL, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  // GDI may queue drawing calls; the copy must be finished before the bitmap's memory is read
  // directly.
  GdiFlush();
  std::vector<unsigned char> rgb((size_t)width * height * 3);
  const unsigned char* pixels = (const unsigned char*)bits;
  for (size_t i = 0; i < (size_t)width * height; i++) {
    // The bitmap stores blue, green, red and an unused byte; PNG wants red first.
    rgb[i * 3] = pixels[i * 4 + 2];
    rgb[i * 3 + 1] = pixels[i * 4 + 1];
    rgb[i * 3 + 2] = pixels[i * 4];
  }
  // The bitmap must be out of the device context before it can be deleted.
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(page, screen);
  printf("png.size=%dx%d\n", width, height);
  return WritePng(path, width, height, rgb);
}

// Runs the message loop for a set time, as a modeless sheet has none of its own and would not
// paint without it. The signed difference stays right when the tick count wraps: with end at 0x10
// and the clock at 0xFFFFFFF0, 32 ms remain.
void Pump(DWORD milliseconds) {
  DWORD end = GetTickCount() + milliseconds;
  MSG message;
  while ((LONG)(end - GetTickCount()) > 0) {
    while (PeekMessageA(&message, NULL, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    Sleep(10);
  }
}

int Page(const char* instanceId, const char* description, const char* png) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_WIN95_CLASSES};
  InitCommonControlsEx(&controls);
  HMODULE library = LoadLibraryA("OrvPropertyPage.dll");
  typedef BOOL(WINAPI * Provider)(PSP_PROPSHEETPAGE_REQUEST, LPFNADDPROPSHEETPAGE, LPARAM);
  Provider provider = library ? (Provider)(void*)GetProcAddress(library, "ORVPropPageProvider") : NULL;
  if (provider == NULL) {
    printf("error=OrvPropertyPage.dll not loaded (%lu)\n", GetLastError());
    return 1;
  }
  Device device;
  if (!CreateDevice(instanceId, description, &device)) return 1;
  SP_PROPSHEETPAGE_REQUEST request;
  request.cbSize = sizeof request;
  request.PageRequested = SPPSR_ENUM_ADV_DEVICE_PROPERTIES;
  request.DeviceInfoSet = device.set;
  // The request borrows the address of the local element, which must stay alive while the provider
  // and the pages may use it.
  request.DeviceInfoData = &device.element;
  std::vector<HPROPSHEETPAGE> pages;
  BOOL added = provider(&request, CollectPage, (LPARAM)&pages);
  printf("provider=%d pages=%u\n", added ? 1 : 0, (unsigned)pages.size());
  // The provider's own return value is just printed; having no page is what stops the run.
  if (pages.empty()) return 1;

  std::string caption = std::string(description) + " Properties";
  PROPSHEETHEADERA header;
  memset(&header, 0, sizeof header);
  header.dwSize = sizeof header;
  // PSH_MODELESS makes PropertySheetA return with the sheet still open, so that its controls can
  // be read. As PSH_PROPSHEETPAGE is not set, the sheet takes phpage as an array of page handles.
  header.dwFlags = PSH_MODELESS | PSH_NOAPPLYNOW;
  header.pszCaption = caption.c_str();
  header.nPages = (UINT)pages.size();
  header.phpage = pages.data();
  HWND sheet = (HWND)PropertySheetA(&header);
  if (sheet == NULL) {
    printf("error=PropertySheetA %lu\n", GetLastError());
    return 1;
  }
  // Gives the sheet time to create and paint the page, since SavePage copies what has been drawn.
  Pump(1500);
  HWND page = (HWND)SendMessageA(sheet, PSM_GETCURRENTPAGEHWND, 0, 0);
  char title[256] = {};
  TCITEMA tab;
  memset(&tab, 0, sizeof tab);
  tab.mask = TCIF_TEXT;
  tab.pszText = title;
  tab.cchTextMax = sizeof title;
  // Reads the title of the first tab; the zeroed buffer leaves it empty if the query fails.
  SendMessageA((HWND)SendMessageA(sheet, PSM_GETTABCONTROL, 0, 0), TCM_GETITEMA, 0, (LPARAM)&tab);
  printf("tab=%s\n", title);
  for (int id = 1000; id <= 1003; id++) {
    char text[1100] = {};
    GetDlgItemTextA(page, id, text, sizeof text);
    printf("text.%d=%s\n", id, text);
  }
  printf("png=%d\n", SavePage(page, png) ? 1 : 0);
  // The window goes before the device it describes, and the short pump lets messages left over
  // from closing be handled.
  DestroyWindow(sheet);
  Pump(200);
  SetupDiRemoveDevice(device.set, &device.element);
  SetupDiDestroyDeviceInfoList(device.set);
  return 0;
}

// ---- the registry query the driver's entry makes ----------------------------

// RtlQueryRegistryValues as the driver's entry calls it (absolute, optional,
// one direct REG_DWORD entry with a default per setting), on a key that holds
// the second value but not the first or the third: prints the status and what
// each entry received.
int RegistryQuery() {
  typedef LONG(NTAPI * QueryRoutine)(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID);
  // Has the layout of the system's query table entry. The fields must keep their order and types,
  // because ntdll reads the array by position.
  struct Entry {
    QueryRoutine routine;
    ULONG flags;
    PWSTR name;
    PVOID context;
    ULONG defaultType;
    PVOID defaultData;
    ULONG defaultLength;
  };
  typedef LONG(NTAPI * Query)(ULONG, PCWSTR, Entry*, PVOID, PVOID);
  // ntdll is present in every Windows process, so a module handle is enough and nothing has to be
  // freed.
  Query query = (Query)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlQueryRegistryValues");
  if (query == NULL) {
    printf("error=no RtlQueryRegistryValues\n");
    return 1;
  }
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\OrvWineTest", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) !=
      ERROR_SUCCESS) {
    printf("error=no test key\n");
    return 1;
  }
  DWORD seven = 7;
  RegSetValueExA(key, "Present", 0, REG_DWORD, (const BYTE*)&seven, sizeof seven);
  // Deleting clears what an earlier run may have left; a value that is not there is the expected
  // case.
  RegDeleteValueA(key, "MissingFirst");
  RegDeleteValueA(key, "MissingLast");
  RegCloseKey(key);
  // The starting values differ from the defaults and from the stored 7, so the output shows where
  // each number came from. The result 5,7,9 means two defaults and the stored value; an entry left
  // untouched would print 17, 34 or 51.
  ULONG values[3] = {0x11, 0x22, 0x33};
  ULONG defaults[3] = {5, 6, 9};
  const wchar_t* names[3] = {L"MissingFirst", L"Present", L"MissingLast"};
  // The fourth entry stays all zero: a null routine and a null name end the table.
  Entry table[4];
  memset(table, 0, sizeof table);
  for (int i = 0; i < 3; i++) {
    table[i].flags = 0x20;  // RTL_QUERY_REGISTRY_DIRECT
    table[i].name = (PWSTR)names[i];
    table[i].context = &values[i];
    table[i].defaultType = REG_DWORD;
    table[i].defaultData = &defaults[i];
    table[i].defaultLength = sizeof(ULONG);
  }
  // The high bit marks the key as optional, and the zero below it means the path is absolute,
  // hence the full \\Registry\\Machine form. The status is printed and the program still returns
  // 0, so the test must read the output.
  LONG status = query(0x80000000, L"\\Registry\\Machine\\SOFTWARE\\OrvWineTest", table, NULL, NULL);
  printf("query.status=%08lX\nquery.values=%lu,%lu,%lu\n", (unsigned long)status, values[0], values[1], values[2]);
  return 0;
}


// ---- the test bus driver's root device ---------------------------------------

// The way setup installs a root-enumerated device: an element in the System
// class with the hardware ID the setup information file names, registered,
// then its driver chosen from that one file and installed.
int InstallBus(const char* inf) {
  const char hardwareId[] = "ROOT\\OrvWineBus\0";
  HDEVINFO set = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_SYSTEM, NULL);
  SP_DEVINFO_DATA element;
  element.cbSize = sizeof element;
  if (!SetupDiCreateDeviceInfoA(set, "OrvWineBus", &GUID_DEVCLASS_SYSTEM, NULL, NULL, DICD_GENERATE_ID, &element)) {
    printf("error=SetupDiCreateDeviceInfoA %lu\n", GetLastError());
    return 1;
  }
  if (!SetupDiSetDeviceRegistryPropertyA(set, &element, SPDRP_HARDWAREID, (const BYTE*)hardwareId,
                                         sizeof hardwareId)) {
    printf("error=SPDRP_HARDWAREID %lu\n", GetLastError());
    return 1;
  }
  if (!SetupDiCallClassInstaller(DIF_REGISTERDEVICE, set, &element)) {
    printf("error=DIF_REGISTERDEVICE %lu\n", GetLastError());
    return 1;
  }
  SP_DEVINSTALL_PARAMS_A params;
  params.cbSize = sizeof params;
  SetupDiGetDeviceInstallParamsA(set, &element, &params);
  params.Flags |= DI_ENUMSINGLEINF;
  lstrcpynA(params.DriverPath, inf, sizeof params.DriverPath);
  SetupDiSetDeviceInstallParamsA(set, &element, &params);
  if (!SetupDiBuildDriverInfoList(set, &element, SPDIT_COMPATDRIVER)) {
    printf("error=SetupDiBuildDriverInfoList %lu\n", GetLastError());
    return 1;
  }
  if (!SetupDiCallClassInstaller(DIF_SELECTBESTCOMPATDRV, set, &element)) {
    printf("error=DIF_SELECTBESTCOMPATDRV %lu\n", GetLastError());
    return 1;
  }
  if (!SetupDiCallClassInstaller(DIF_INSTALLDEVICE, set, &element)) {
    printf("error=DIF_INSTALLDEVICE %lu\n", GetLastError());
    return 1;
  }
  char id[200];
  SetupDiGetDeviceInstanceIdA(set, &element, id, sizeof id, NULL);
  printf("bus.instance=%s\nbus.service=%s\n", id, TextPropertyOf(set, &element, SPDRP_SERVICE).c_str());
  SetupDiDestroyDeviceInfoList(set);
  return 0;
}

// Removes every root device of the test bus driver; prints how many.
int RemoveBus() {
  HDEVINFO set = SetupDiGetClassDevsA(&GUID_DEVCLASS_SYSTEM, "ROOT\\ORVWINEBUS", NULL, 0);
  if (set == INVALID_HANDLE_VALUE) {
    printf("removed=0\n");
    return 0;
  }
  SP_DEVINFO_DATA element;
  element.cbSize = sizeof element;
  int removed = 0;
  for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &element); i++) {
    if (SetupDiCallClassInstaller(DIF_REMOVE, set, &element)) removed++;
    else printf("error=DIF_REMOVE %lu\n", GetLastError());
  }
  SetupDiDestroyDeviceInfoList(set);
  printf("removed=%d\n", removed);
  return 0;
}

// ---- bytes through the port ----------------------------------------------------

// One overlapped read or write, started on a thread of its own so that a
// call that does not return (a driver host stuck in the request's dispatch)
// is reported instead of holding the program.
struct Transfer {
  HANDLE port;
  bool write;
  char* buffer;
  DWORD length;
  OVERLAPPED overlapped;
  BOOL started;
  DWORD error;
  HANDLE issued;  // set once the call has returned
};

DWORD WINAPI StartTransfer(void* context) {
  Transfer* transfer = (Transfer*)context;
  DWORD count = 0;
  transfer->started = transfer->write
                          ? WriteFile(transfer->port, transfer->buffer, transfer->length, &count, &transfer->overlapped)
                          : ReadFile(transfer->port, transfer->buffer, transfer->length, &count, &transfer->overlapped);
  transfer->error = GetLastError();
  SetEvent(transfer->issued);
  // The thread stays: the system cancels the requests a thread issued when it ends.
  Sleep(INFINITE);
  return 0;
}

// Gives the call and the request three seconds each; prints how it ended
// ("ok COUNT", "error CODE", "pending", or "blocked": the call itself did not
// return) and returns the count, or -1.
long Move(const char* step, HANDLE port, bool write, char* buffer, DWORD length) {
  // Each request keeps its record and its thread until the program ends.
  Transfer& transfer = *new Transfer();
  transfer.port = port;
  transfer.write = write;
  transfer.buffer = buffer;
  transfer.length = length;
  transfer.overlapped.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  transfer.issued = CreateEventA(NULL, TRUE, FALSE, NULL);
  CloseHandle(CreateThread(NULL, 0, StartTransfer, &transfer, 0, NULL));
  if (WaitForSingleObject(transfer.issued, 3000) != WAIT_OBJECT_0) {
    printf("%s=blocked\n", step);
    return -1;
  }
  if (!transfer.started && transfer.error != ERROR_IO_PENDING) {
    printf("%s=error %lu\n", step, transfer.error);
    return -1;
  }
  if (WaitForSingleObject(transfer.overlapped.hEvent, 3000) != WAIT_OBJECT_0) {
    printf("%s=pending\n", step);
    return -1;
  }
  DWORD count = 0;
  if (!GetOverlappedResult(port, &transfer.overlapped, &count, FALSE)) {
    printf("%s=error %lu\n", step, GetLastError());
    return -1;
  }
  printf("%s=ok %lu\n", step, count);
  return (long)count;
}

// The read is asked for even when the write has not come back: what the
// sensor sent back may be in the port already. A request that has not
// returned is left inside: the program ends without closing the port.
int MoveBytes(const char* path, const char* text, DWORD writeLimit) {
  HANDLE port = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
  if (port == INVALID_HANDLE_VALUE) {
    printf("open=error %lu\n", GetLastError());
    return 0;
  }
  printf("open=ok\n");
  // A read returns what has come within half a second of its start; a write
  // has the time limit given (none by default).
  COMMTIMEOUTS timeouts = {0, 0, 500, 0, writeLimit};
  printf("timeouts=%s\n", SetCommTimeouts(port, &timeouts) ? "ok" : "error");
  static char out[256], echo[256];
  lstrcpynA(out, text, sizeof out);
  Move("write", port, true, out, (DWORD)strlen(out));
  long count = Move("read", port, false, echo, (DWORD)strlen(out));
  if (count >= 0) printf("echo=%.*s\n", (int)count, echo);
  printf("done\n");
  fflush(stdout);
  ExitProcess(0);
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 4 && strcmp(argv[1], "install") == 0) return Install(argv[2], argv[3]);
  if (argc == 5 && strcmp(argv[1], "page") == 0) return Page(argv[2], argv[3], argv[4]);
  if (argc == 2 && strcmp(argv[1], "rtlquery") == 0) return RegistryQuery();
  if (argc == 3 && strcmp(argv[1], "bus") == 0) return InstallBus(argv[2]);
  if (argc == 2 && strcmp(argv[1], "unbus") == 0) return RemoveBus();
  if ((argc == 4 || argc == 5) && strcmp(argv[1], "io") == 0) {
    return MoveBytes(argv[2], argv[3], argc == 5 ? (DWORD)strtoul(argv[4], NULL, 10) : 0);
  }
  fprintf(stderr,
          "usage: OrvWineHarness install INSTANCE_ID DESCRIPTION | page INSTANCE_ID DESCRIPTION OUT.png | rtlquery"
          " | bus INF | unbus | io PORT TEXT [WRITE_LIMIT_MS]\n");
  return 2;
}
