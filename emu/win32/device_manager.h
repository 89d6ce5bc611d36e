// Device Manager's properties window for one device: it loads the device's
// property page provider library, asks it for the advanced device property pages
// (SPPSR_ENUM_ADV_DEVICE_PROPERTIES) with the property sheet's add-page
// function, and shows the sheet. Closing the window releases the pages, then
// unloads the library and destroys the device information set.
#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "emu/win32/propsheet.h"
#include "emu/win32/setupapi.h"

namespace emu::win32 {

// Which library provides the device's pages and under what export.
struct PageProviderRegistration {
  std::string library = "OrvPropertyPage.dll";
  std::string entryPoint = "ORVPropPageProvider";
};

struct DeviceManagerOptions {
  // The provider the device's installation registered ("EnumPropPages32" in
  // its driver key, "library,entry") is used when there is one; `provider`
  // serves devices without that registration, or every device when
  // `useRegistration` is false.
  bool useRegistration = true;
  PageProviderRegistration provider;
  // The sheet refuses every page it is offered (as a full sheet does).
  bool sheetRefusesPages = false;
};

class DevicePropertiesWindow {
 public:
  ~DevicePropertiesWindow();
  DevicePropertiesWindow(const DevicePropertiesWindow&) = delete;
  DevicePropertiesWindow& operator=(const DevicePropertiesWindow&) = delete;

  // What the provider answered: TRUE when it added its page.
  BOOL ProviderResult() const { return providerResult_; }
  PropertySheet& Sheet() { return *sheet_; }
  // The shown page with that tab title; NULL when there is none.
  HWND FindPage(std::string_view title) const;

 private:
  friend struct DevicePropertiesOpener;
  DevicePropertiesWindow() = default;
  HDEVINFO set_ = INVALID_HANDLE_VALUE;
  SP_DEVINFO_DATA element_{};
  HMODULE provider_ = nullptr;
  std::unique_ptr<PropertySheet> sheet_;
  BOOL providerResult_ = FALSE;
};

struct OpenedDeviceProperties {
  std::unique_ptr<DevicePropertiesWindow> window;  // null when it could not open
  DWORD error = NO_ERROR;                          // why not
};

// Opens the properties of the device with that instance ID.
OpenedDeviceProperties OpenDeviceProperties(std::string_view instanceId,
                                            const DeviceManagerOptions& options = {});

}  // namespace emu::win32
