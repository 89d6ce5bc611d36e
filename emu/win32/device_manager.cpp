// Device Manager's properties window: the provider is loaded and called the way
// the platform calls a device's property page provider.
#include "emu/win32/device_manager.h"

#include <vector>

#include "emu/win32/module.h"
#include "emu/win32/registry_api.h"

namespace emu::win32 {

// Opens a device's properties in a fixed order: device set, device element, provider library,
// sheet, provider call, show. Each resource is stored in the DevicePropertiesWindow as soon as it
// exists, so an early return lets the destructor release just what was acquired. The provider
// named in the driver key replaces the one from the options when it is complete. The caller
// receives either the window or the error of the step that failed.
struct DevicePropertiesOpener {
  static OpenedDeviceProperties Open(std::string_view instanceId, const DeviceManagerOptions& options);
};

namespace {

// The title bar names the device by its friendly name, else its description.
std::string WindowCaption(HDEVINFO set, PSP_DEVINFO_DATA element) {
  for (DWORD property : {static_cast<DWORD>(SPDRP_FRIENDLYNAME), static_cast<DWORD>(SPDRP_DEVICEDESC)}) {
    // The zeroed buffer is offered one byte short, so the text stays terminated even if the
    // property fills it. An empty property counts as absent and the loop moves on to the
    // description.
    std::vector<BYTE> text(512, 0);
    if (SetupDiGetDeviceRegistryPropertyA(set, element, property, nullptr, text.data(),
                                          static_cast<DWORD>(text.size() - 1), nullptr) &&
        text[0] != 0) {
      return std::string(reinterpret_cast<const char*>(text.data())) + " Properties";
    }
  }
  return "Properties";
}

// The page provider the device's installation put in its driver key, if any.
void RegisteredProvider(HDEVINFO set, PSP_DEVINFO_DATA element, PageProviderRegistration* out) {
  HKEY key = SetupDiOpenDevRegKey(set, element, DICS_FLAG_GLOBAL, 0, DIREG_DRV, KEY_READ);
  if (key == (HKEY)INVALID_HANDLE_VALUE) return;
  char text[512] = {};
  DWORD type = 0;
  DWORD size = sizeof text - 1;
  if (RegQueryValueExA(key, "EnumPropPages32", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    std::string value(text);
    size_t comma = value.find(',');
    // Both halves must be non-empty, otherwise `out` keeps the caller's provider whole:
    // "a.dll,Entry" is split, while ",Entry" and "a.dll," are ignored. Nothing is trimmed.
    if (comma != std::string::npos && comma > 0 && comma + 1 < value.size()) {
      out->library = value.substr(0, comma);
      out->entryPoint = value.substr(comma + 1);
    }
  }
  RegCloseKey(key);
}

}  // namespace

OpenedDeviceProperties DevicePropertiesOpener::Open(std::string_view instanceId,
                                                    const DeviceManagerOptions& options) {
  std::unique_ptr<DevicePropertiesWindow> window(new DevicePropertiesWindow);
  window->set_ = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  // The error is read into the result before the window's destructor runs, so cleanup calls cannot
  // replace it. The later early returns rely on the same order.
  if (window->set_ == INVALID_HANDLE_VALUE) return {nullptr, GetLastError()};
  window->element_.cbSize = sizeof(SP_DEVINFO_DATA);
  // A string_view need not end in a NUL, which the call below needs.
  std::string id(instanceId);
  if (!SetupDiOpenDeviceInfoA(window->set_, id.c_str(), nullptr, 0, &window->element_)) {
    return {nullptr, GetLastError()};
  }
  PageProviderRegistration registration = options.provider;
  if (options.useRegistration) RegisteredProvider(window->set_, &window->element_, &registration);
  window->provider_ = LoadLibraryA(registration.library.c_str());
  if (window->provider_ == nullptr) return {nullptr, GetLastError()};
  auto provider = reinterpret_cast<LPFNPROPPAGEPROVIDER>(
      reinterpret_cast<void*>(GetProcAddress(window->provider_, registration.entryPoint.c_str())));
  if (provider == nullptr) return {nullptr, GetLastError()};

  window->sheet_ = std::make_unique<PropertySheet>(WindowCaption(window->set_, &window->element_));
  // This must precede the provider call, because pages are offered during that call.
  window->sheet_->RefusePages(options.sheetRefusesPages);
  SP_PROPSHEETPAGE_REQUEST request{};
  request.cbSize = sizeof(request);
  request.PageRequested = SPPSR_ENUM_ADV_DEVICE_PROPERTIES;
  request.DeviceInfoSet = window->set_;
  // The element lives in the heap-allocated window, so its address stays the same when ownership
  // moves to the caller.
  request.DeviceInfoData = &window->element_;
  // A FALSE answer is recorded but is not an error: the sheet is still shown.
  window->providerResult_ =
      provider(&request, &PropertySheet::AddPage, window->sheet_->AddPageParameter());
  window->sheet_->Show();
  return {std::move(window), NO_ERROR};
}

DevicePropertiesWindow::~DevicePropertiesWindow() {
  // The pages' release notifications run code of the provider library, so the
  // sheet closes before the library goes.
  sheet_.reset();
  if (provider_ != nullptr) FreeLibrary(provider_);
  if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
}

HWND DevicePropertiesWindow::FindPage(std::string_view title) const {
  for (size_t i = 0; i < sheet_->PageCount(); ++i) {
    // With duplicate titles the first page wins.
    if (sheet_->PageTitle(i) == title) return sheet_->PageDialog(i);
  }
  return nullptr;
}

OpenedDeviceProperties OpenDeviceProperties(std::string_view instanceId,
                                            const DeviceManagerOptions& options) {
  return DevicePropertiesOpener::Open(instanceId, options);
}

}  // namespace emu::win32
