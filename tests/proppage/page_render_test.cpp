// The Biometric page drawn for people: as text at the template's layout and as a
// PNG image at the pixel layout of the dialog font, with the sensor icon.
#include <cairo.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "emu/win32/device_manager.h"
#include "emu/win32/page_render.h"
#include "page_fixture.h"

namespace {

using orv_test::PageMachineTest;

class PageRendering : public PageMachineTest {
 protected:
  void SetUp() override {
    PageMachineTest::SetUp();
    emu::DeviceNodeSpec plan;
    plan.instanceId = emu::UsbDeviceInstanceId(0x1A2B, 0x0001, "ORV0042");
    plan.classGuid = GUID_DEVCLASS_PORTS;
    plan.className = "Ports";
    plan.deviceDesc = "Tivane Orv biometric sensor";
    ASSERT_NE(emu::CreateDeviceNode(plan), emu::kNoDevInst);
    opened_ = emu::win32::OpenDeviceProperties(plan.instanceId);
    ASSERT_NE(opened_.window, nullptr);
    page_ = opened_.window->FindPage("Biometric");
    ASSERT_NE(page_, nullptr);
  }
  void TearDown() override {
    opened_.window.reset();
    PageMachineTest::TearDown();
  }

  emu::win32::OpenedDeviceProperties opened_;
  HWND page_ = nullptr;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(PageRendering, TextShowsEveryTextWhereTheTemplatePutsIt) {
  auto lines = Lines(emu::win32::RenderPageText(page_));
  // Two lines of tab, one of frame, then 27 rows of 8 dialog units, then the frame.
  ASSERT_EQ(lines.size(), 3u + 27u + 1u);
  EXPECT_EQ(lines[1], "| Biometric |");
  auto row = [&](int dialogUnitsY) { return lines[3 + dialogUnitsY / 8]; };
  auto column = [&](int dialogUnitsX) { return static_cast<size_t>(1 + dialogUnitsX / 4); };

  EXPECT_EQ(row(9).find("Tivane Orv biometric sensor"), column(37));
  EXPECT_EQ(row(42).find("Device properties"), column(7) + 3);
  // The label is right-aligned against the serial number.
  EXPECT_NE(row(56).find("Serial Number : ORV0042"), std::string::npos);
  EXPECT_EQ(row(56).find("ORV0042"), column(77));
  EXPECT_EQ(row(154).find("Dll Properties"), column(7) + 3);
  EXPECT_EQ(row(166).find("Tivane   OrvPropertyPage.dll   V1.2.0.4"), column(24));
  EXPECT_EQ(row(197).find("Copyright (C) Tivane. All rights reserved."), column(7));
  // The icon's cells.
  EXPECT_NE(row(8).substr(column(7), 5).find('#'), std::string::npos);
  for (size_t i = 2; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), lines.back().size()) << lines[i];
}

struct Pixels {
  int width = 0, height = 0;
  std::vector<uint32_t> rgb;
  uint32_t At(int x, int y) const { return rgb[static_cast<size_t>(y) * width + x] & 0xFFFFFF; }
  // Pixels in the rectangle that are not the page's face colour.
  int InkIn(int left, int top, int right, int bottom) const {
    int n = 0;
    for (int y = top; y < bottom; ++y)
      for (int x = left; x < right; ++x) n += At(x, y) != At(0, 0);
    return n;
  }
};

Pixels ReadPng(const std::string& path) {
  Pixels p;
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < p.height; ++y) {
      const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
      p.rgb.insert(p.rgb.end(), row, row + p.width);
    }
  }
  cairo_surface_destroy(s);
  return p;
}

TEST_F(PageRendering, ImageHasTheDialogsPixelSizeWithIconAndTextsInPlace) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("orv_page_" + std::to_string(::getpid()) + ".png")).string();
  std::string error;
  ASSERT_TRUE(emu::win32::RenderPageToPng(page_, path, &error)) << error;
  Pixels png = ReadPng(path);
  std::filesystem::remove(path);

  // 257 x 215 dialog units with base units 6 x 13: x * 6 / 4 and y * 13 / 8.
  ASSERT_EQ(png.width, 386);
  ASSERT_EQ(png.height, 349);
  // The icon fills its corner at 10, 11 with the tile's blue.
  uint32_t tile = png.At(10 + 16, 11 + 8);
  EXPECT_GT(tile & 0xFF, (tile >> 16) & 0xFF) << "blue over red";
  EXPECT_EQ(png.InkIn(0, 0, 10, 11), 0) << "nothing above or left of the icon";
  // Texts: description, serial, version line and notice each leave ink in their
  // rectangles (x * 1.5, y * 1.625).
  EXPECT_GT(png.InkIn(56, 15, 317, 41), 50);     // 1000
  EXPECT_GT(png.InkIn(116, 91, 350, 106), 20);   // 1001
  EXPECT_GT(png.InkIn(36, 270, 358, 288), 100);  // 1002
  EXPECT_GT(png.InkIn(11, 320, 333, 338), 100);  // 1003
  // Between the two group boxes the page is bare.
  EXPECT_EQ(png.InkIn(20, 246, 360, 249), 0);
}

TEST_F(PageRendering, ImageThatCannotBeWrittenIsAnError) {
  std::string error;
  EXPECT_FALSE(emu::win32::RenderPageToPng(page_, "/nonexistent-dir/page.png", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(emu::win32::RenderPageToPng(nullptr, "/tmp/x.png", &error));
}

}  // namespace
