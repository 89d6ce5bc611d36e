// A freshly booted machine with an empty device tree, for the property page and
// the parts of the system it runs on. At the end nothing the page allocated may
// be left: local-heap blocks, page handles, windows or loaded libraries.
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "emu/kernel/device_tree.h"
#include "emu/win32/dialogs.h"
#include "emu/win32/local_heap.h"
#include "emu/win32/module.h"
#include "emu/win32/propsheet.h"
#include "emu/win32/setupapi.h"
#include "support/kernel_test.h"

namespace orv_test {

class PageMachineTest : public emu_test::KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    emu::ResetDeviceTree();
    emu::win32::ResetLocalHeap();
    emu::win32::ResetWindowManager();
    emu::win32::ResetPropertySheets();
  }
  void TearDown() override {
    EXPECT_EQ(emu::win32::LocalBlocksInUse(), 0u) << "local-heap blocks left allocated";
    EXPECT_EQ(emu::win32::LivePropertySheetPages(), 0u) << "property pages left undestroyed";
    EXPECT_EQ(emu::win32::LiveWindowCount(), 0u) << "windows left open";
    EXPECT_EQ(emu::win32::LoadedModuleCount(), 0u) << "libraries left loaded";
    emu::win32::ResetLocalHeap();
    emu::win32::ResetWindowManager();
    emu::win32::ResetPropertySheets();
    emu::ResetDeviceTree();
    KernelTest::TearDown();
  }

  static std::string LibraryHostPath(const std::string& fileName) {
    auto path = emu::win32::HostPathForFile(fileName);
    EXPECT_TRUE(path.has_value()) << fileName << " is not in the system directory";
    return path.value_or("");
  }
};

}  // namespace orv_test
