/* msports.dll for the Wine tests only: the four port database functions the
 * co-installer calls, on the "ComDB" value of the COM Name Arbiter key, with
 * the same rules as the emulated machine's (the bitmap is read, changed and
 * written whole; a database nobody wrote yet has every number free; it is kept
 * at least 32 bytes long). Wine's own library does not implement them. The
 * handle is the open key. */
#include <windows.h>

#define ORV_MIN_BYTES 32
#define ORV_MAX_BYTES 512

static const char kArbiterKey[] = "SYSTEM\\CurrentControlSet\\Control\\COM Name Arbiter";

static LONG ReadBitmap(HKEY key, BYTE* bitmap, DWORD* size) {
  DWORD i;
  for (i = 0; i < ORV_MAX_BYTES; i++) bitmap[i] = 0;
  *size = ORV_MAX_BYTES;
  LONG status = RegQueryValueExA(key, "ComDB", NULL, NULL, bitmap, size);
  if (status == ERROR_FILE_NOT_FOUND) {
    *size = 0;
  } else if (status != ERROR_SUCCESS) {
    return status;
  }
  if (*size < ORV_MIN_BYTES) *size = ORV_MIN_BYTES;
  return ERROR_SUCCESS;
}

LONG WINAPI ComDBOpen(HANDLE* database) {
  HKEY key = NULL;
  if (database == NULL) return ERROR_INVALID_PARAMETER;
  *database = INVALID_HANDLE_VALUE;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kArbiterKey, 0, NULL, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                NULL, &key, NULL);
  if (status == ERROR_SUCCESS) *database = (HANDLE)key;
  return status;
}

LONG WINAPI ComDBClose(HANDLE database) {
  if (database == INVALID_HANDLE_VALUE || database == NULL) return ERROR_INVALID_PARAMETER;
  return RegCloseKey((HKEY)database);
}

LONG WINAPI ComDBClaimNextFreePort(HANDLE database, DWORD* number) {
  BYTE bitmap[ORV_MAX_BYTES];
  DWORD size, byte, bit;
  if (database == INVALID_HANDLE_VALUE || database == NULL || number == NULL) return ERROR_INVALID_PARAMETER;
  LONG status = ReadBitmap((HKEY)database, bitmap, &size);
  if (status != ERROR_SUCCESS) return status;
  for (byte = 0; byte < size; byte++) {
    for (bit = 0; bit < 8; bit++) {
      if ((bitmap[byte] & (1u << bit)) == 0) {
        bitmap[byte] = (BYTE)(bitmap[byte] | (1u << bit));
        status = RegSetValueExA((HKEY)database, "ComDB", 0, REG_BINARY, bitmap, size);
        if (status != ERROR_SUCCESS) return status;
        *number = byte * 8 + bit + 1;
        return ERROR_SUCCESS;
      }
    }
  }
  return ERROR_NO_LOG_SPACE;
}

LONG WINAPI ComDBReleasePort(HANDLE database, DWORD number) {
  BYTE bitmap[ORV_MAX_BYTES];
  DWORD size;
  if (database == INVALID_HANDLE_VALUE || database == NULL) return ERROR_INVALID_PARAMETER;
  LONG status = ReadBitmap((HKEY)database, bitmap, &size);
  if (status != ERROR_SUCCESS) return status;
  if (number == 0 || number > size * 8) return ERROR_INVALID_PARAMETER;
  bitmap[(number - 1) / 8] = (BYTE)(bitmap[(number - 1) / 8] & ~(1u << ((number - 1) % 8)));
  return RegSetValueExA((HKEY)database, "ComDB", 0, REG_BINARY, bitmap, size);
}
