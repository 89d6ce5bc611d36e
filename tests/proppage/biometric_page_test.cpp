// The Biometric page as Device Manager shows it for a sensor: which devices get
// it, what it shows, and that every refusal leaves nothing behind.
#include <string>
#include <vector>

#include "emu/win32/device_manager.h"
#include "page_fixture.h"

namespace {

using emu::win32::DeviceManagerOptions;
using emu::win32::OpenDeviceProperties;
using orv_test::PageMachineTest;

const char kDescription[] = "Tivane Orv biometric sensor";
const uint16_t kVendor = 0x1A2B;
const uint16_t kProduct = 0x0001;

class BiometricPage : public PageMachineTest {
 protected:
  // A device of the Ports class, or of the USB class for a composite parent.
  emu::DevInst AddDevice(const std::string& instanceId, const std::string& description,
                         emu::DevInst parent = emu::kNoDevInst, bool usbClass = false) {
    emu::DeviceNodeSpec plan;
    plan.instanceId = instanceId;
    plan.parent = parent;
    plan.classGuid = usbClass ? GUID_DEVCLASS_USB : GUID_DEVCLASS_PORTS;
    plan.className = usbClass ? "USB" : "Ports";
    plan.deviceDesc = description;
    emu::DevInst node = emu::CreateDeviceNode(plan);
    EXPECT_NE(node, emu::kNoDevInst) << instanceId;
    return node;
  }

  // A composite device with two functions; returns the functions' instance IDs.
  std::vector<std::string> AddCompositeDevice(const std::string& serial, emu::DevInst* parentOut = nullptr) {
    std::string parentId = emu::UsbDeviceInstanceId(kVendor, 0x0002, serial);
    emu::DevInst parent = AddDevice(parentId, "USB Composite Device", emu::kNoDevInst, true);
    if (parentOut != nullptr) *parentOut = parent;
    std::vector<std::string> functions;
    for (uint8_t number : {0, 1}) {
      functions.push_back(emu::UsbInterfaceInstanceId(kVendor, 0x0002, number, parentId));
      AddDevice(functions.back(), kDescription, parent);
    }
    return functions;
  }

  static std::string ControlText(HWND page, int id) {
    char text[1100] = {};
    GetDlgItemTextA(page, id, text, sizeof text);
    return text;
  }
};

TEST_F(BiometricPage, SerialNumberComesFromTheInstanceIdOrTheCompositeParent) {
  std::string single = emu::UsbDeviceInstanceId(kVendor, kProduct, "ORV0042");
  AddDevice(single, kDescription);
  std::vector<std::string> functions = AddCompositeDevice("ORV7788");
  ASSERT_NE(functions[0].find("&MI_00\\"), std::string::npos);
  ASSERT_NE(functions[1].find("&MI_01\\"), std::string::npos);

  struct Case {
    std::string instanceId;
    std::string serial;
  };
  const Case cases[] = {
      {single, "ORV0042"},
      // Interface 0: the parent's serial, not the function's own last component.
      {functions[0], "ORV7788"},
      // Another interface: the last component of its own instance ID.
      {functions[1], functions[1].substr(functions[1].rfind('\\') + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instanceId);
    auto opened = OpenDeviceProperties(c.instanceId);
    ASSERT_NE(opened.window, nullptr) << "error " << opened.error;
    EXPECT_TRUE(opened.window->ProviderResult());
    HWND page = opened.window->FindPage("Biometric");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(ControlText(page, 1001), c.serial);
  }
}

TEST_F(BiometricPage, ShowsDescriptionSerialVersionLineAndLegalNotice) {
  std::string id = emu::UsbDeviceInstanceId(kVendor, kProduct, "ORV0042");
  AddDevice(id, kDescription);
  HCURSOR before = GetCursor();

  auto opened = OpenDeviceProperties(id);
  ASSERT_NE(opened.window, nullptr);
  ASSERT_EQ(opened.window->Sheet().PageCount(), 1u);
  EXPECT_EQ(opened.window->Sheet().PageTitle(0), "Biometric");
  HWND page = opened.window->FindPage("Biometric");
  ASSERT_NE(page, nullptr);

  EXPECT_EQ(ControlText(page, 1000), kDescription);
  EXPECT_EQ(ControlText(page, 1001), "ORV0042");
  EXPECT_EQ(ControlText(page, 1002), "Tivane   OrvPropertyPage.dll   V1.2.0.4");
  EXPECT_EQ(ControlText(page, 1003), "Copyright (C) Tivane. All rights reserved.");
  // The record rides with the dialog.
  EXPECT_NE(GetWindowLongPtrA(page, DWLP_USER), 0);
  // The wait cursor was up while the page filled, and the earlier one is back.
  std::vector<HCURSOR> cursors = emu::win32::CursorHistory();
  ASSERT_EQ(cursors.size(), 2u);
  EXPECT_EQ(cursors[0], LoadCursorA(nullptr, IDC_WAIT));
  EXPECT_EQ(cursors[1], before);
  EXPECT_EQ(GetCursor(), before);
}

TEST_F(BiometricPage, LibraryWithoutTheFrenchStringBlockShowsOnlyItsFileName) {
  std::string id = emu::UsbDeviceInstanceId(kVendor, kProduct, "ORV0042");
  AddDevice(id, kDescription);
  DeviceManagerOptions options;
  options.provider.library = "OrvPageNoFrench.dll";

  auto opened = OpenDeviceProperties(id, options);
  ASSERT_NE(opened.window, nullptr);
  HWND page = opened.window->FindPage("Biometric");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(ControlText(page, 1002), "   OrvPageNoFrench.dll   V");
  EXPECT_EQ(ControlText(page, 1003), "");
}

TEST_F(BiometricPage, NoPageWhenTheDeviceTellsTooLittle) {
  // A composite function whose parent is gone from the present USB devices.
  emu::DevInst parent = emu::kNoDevInst;
  std::vector<std::string> functions = AddCompositeDevice("ORV7788", &parent);
  ASSERT_TRUE(emu::SetPresent(parent, false));
  // A device without description.
  std::string undescribed = emu::UsbDeviceInstanceId(kVendor, kProduct, "ORV0001");
  AddDevice(undescribed, "");

  for (const std::string& id : {functions[0], undescribed}) {
    SCOPED_TRACE(id);
    auto opened = OpenDeviceProperties(id);
    ASSERT_NE(opened.window, nullptr);
    EXPECT_FALSE(opened.window->ProviderResult());
    EXPECT_EQ(opened.window->Sheet().PageCount(), 0u);
    EXPECT_EQ(emu::win32::LocalBlocksInUse(), 0u);
  }
  // Interface 1 does not need the parent.
  auto opened = OpenDeviceProperties(functions[1]);
  ASSERT_NE(opened.window, nullptr);
  EXPECT_TRUE(opened.window->ProviderResult());
}

TEST_F(BiometricPage, ProviderAnswersOnlyAdvancedPropertyRequestsNamingSetAndElement) {
  std::string id = emu::UsbDeviceInstanceId(kVendor, kProduct, "ORV0042");
  AddDevice(id, kDescription);
  HMODULE library = LoadLibraryA("OrvPropertyPage.dll");
  ASSERT_NE(library, nullptr);
  auto provider = reinterpret_cast<LPFNPROPPAGEPROVIDER>(
      reinterpret_cast<void*>(GetProcAddress(library, "ORVPropPageProvider")));
  ASSERT_NE(provider, nullptr);
  HDEVINFO set = SetupDiCreateDeviceInfoList(nullptr, nullptr);
  SP_DEVINFO_DATA element{};
  element.cbSize = sizeof(element);
  ASSERT_TRUE(SetupDiOpenDeviceInfoA(set, id.c_str(), nullptr, 0, &element));

  static int offered;
  offered = 0;
  auto countingAdd = [](HPROPSHEETPAGE page, LPARAM) -> BOOL {
    ++offered;
    DestroyPropertySheetPage(page);
    return TRUE;
  };
  struct Case {
    const char* what;
    DWORD request;
    bool withSet, withElement;
  };
  const Case cases[] = {
      {"resource selection", SPPSR_SELECT_DEVICE_RESOURCES, true, true},
      {"basic properties", SPPSR_ENUM_BASIC_DEVICE_PROPERTIES, true, true},
      {"no device set", SPPSR_ENUM_ADV_DEVICE_PROPERTIES, false, true},
      {"no device element", SPPSR_ENUM_ADV_DEVICE_PROPERTIES, true, false},
  };
  uint64_t allocationsBefore = emu::win32::LocalAllocCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SP_PROPSHEETPAGE_REQUEST request{sizeof(request), c.request, c.withSet ? set : nullptr,
                                     c.withElement ? &element : nullptr};
    EXPECT_FALSE(provider(&request, countingAdd, 0));
  }
  EXPECT_EQ(offered, 0);
  EXPECT_EQ(emu::win32::LocalAllocCalls(), allocationsBefore) << "refused before allocating";

  // The same call for advanced properties offers its page.
  SP_PROPSHEETPAGE_REQUEST request{sizeof(request), SPPSR_ENUM_ADV_DEVICE_PROPERTIES, set, &element};
  EXPECT_TRUE(provider(&request, countingAdd, 0));
  EXPECT_EQ(offered, 1);

  SetupDiDestroyDeviceInfoList(set);
  FreeLibrary(library);
}

TEST_F(BiometricPage, RefusedPageIsFreedOnceThroughItsReleaseNotification) {
  std::string id = emu::UsbDeviceInstanceId(kVendor, kProduct, "ORV0042");
  AddDevice(id, kDescription);

  DeviceManagerOptions refusing;
  refusing.sheetRefusesPages = true;
  auto opened = OpenDeviceProperties(id, refusing);
  ASSERT_NE(opened.window, nullptr);
  EXPECT_FALSE(opened.window->ProviderResult());
  EXPECT_EQ(emu::win32::LivePropertySheetPages(), 0u);
  EXPECT_EQ(emu::win32::LocalBlocksInUse(), 0u);
  opened.window.reset();

  // Page creation itself failing: the provider frees the record itself.
  emu::win32::FailPropertySheetPageCreation(true);
  opened = OpenDeviceProperties(id);
  ASSERT_NE(opened.window, nullptr);
  EXPECT_FALSE(opened.window->ProviderResult());
  EXPECT_EQ(emu::win32::LocalBlocksInUse(), 0u);
  emu::win32::FailPropertySheetPageCreation(false);
  // A second free would have been a verifier report, which fails the test.
}

TEST_F(BiometricPage, EveryAllocationFailingInTurnGivesNoPageAndLeavesNothing) {
  // Interface 0 of a composite device takes the longest road: description,
  // instance ID, the parent's hardware part, the parent's ID and the serial.
  std::vector<std::string> functions = AddCompositeDevice("ORV7788");
  const std::string& id = functions[0];

  uint64_t before = emu::win32::LocalAllocCalls();
  {
    auto opened = OpenDeviceProperties(id);
    ASSERT_NE(opened.window, nullptr);
    ASSERT_TRUE(opened.window->ProviderResult());
  }
  uint64_t needed = emu::win32::LocalAllocCalls() - before;
  ASSERT_GE(needed, 6u);

  for (uint64_t nth = 1; nth <= needed; ++nth) {
    SCOPED_TRACE("allocation " + std::to_string(nth) + " fails");
    emu::win32::FailLocalAllocAt(nth);
    auto opened = OpenDeviceProperties(id);
    ASSERT_NE(opened.window, nullptr);
    HWND page = opened.window->FindPage("Biometric");
    if (opened.window->ProviderResult()) {
      // Only the version texts are read after the page exists; they degrade to empty.
      ASSERT_NE(page, nullptr);
    } else {
      EXPECT_EQ(page, nullptr);
      EXPECT_EQ(emu::win32::LocalBlocksInUse(), 0u);
    }
    opened.window.reset();
    EXPECT_EQ(emu::win32::LocalBlocksInUse(), 0u);
  }
  emu::win32::FailLocalAllocAt(0);
}

}  // namespace
