// orv props: Device Manager's "Biometric" page of an installed sensor.
#include <cstdio>

#include "emu/win32/device_manager.h"
#include "emu/win32/dialogs.h"
#include "emu/win32/page_render.h"
#include "session.h"

namespace orv {

const char kPropsHelp[] =
    "usage: orv props COM<n> [--png FILE]\n"
    "\n"
    "Opens Device Manager's properties of the sensor whose port is COM<n> and shows\n"
    "its \"Biometric\" page, drawn by the OrvPropertyPage library: the device\n"
    "description, the sensor's serial number and the library's version line and\n"
    "legal notice. `orv ports` lists the ports.\n"
    "\n"
    "  --png FILE   also draw the page into FILE as a PNG image\n";

int RunProps(Args& args, const StateLocation& state) {
  std::string port;
  std::string png;
  while (!args.Done()) {
    std::string item = args.Take();
    // Both "--png FILE" and "--png=FILE" are taken; Value gets the item so that it can tell the
    // two apart.
    if (item == "--png" || item.rfind("--png=", 0) == 0) {
      auto value = args.Value("--png", item);
      if (!value) return kExitUsage;
      // Only the first word without a leading dash is the port. A second one, or an unknown
      // option, falls through to the usage error.
      png = *value;
    } else if (port.empty() && item.rfind("-", 0) != 0) {
      port = NormalisePortName(item);
      if (port.empty()) return UsageError(args, "'" + item + "' is no COM port name; write it as COM1, COM2, ...");
    } else {
      return UsageError(args, "unknown argument '" + item + "'");
    }
  }
  if (port.empty()) return UsageError(args, "which port? name it, e.g. `orv props COM1`");

  auto machine = BootMachine(args.Command(), state, {});
  if (machine == nullptr) return kExitFailed;
  std::vector<InstalledSensor> sensors = InstalledSensors();
  // Points into sensors, so that vector must stay unchanged for as long as found is used.
  const InstalledSensor* found = nullptr;
  for (const InstalledSensor& sensor : sensors) {
    if (sensor.portName == port) found = &sensor;
  }
  // The message lists the ports that do exist, leaving out sensors without a port name, so the
  // user can correct the command without running another one.
  if (found == nullptr) {
    std::string known;
    for (const InstalledSensor& sensor : sensors) {
      if (!sensor.portName.empty()) known += (known.empty() ? "" : ", ") + sensor.portName;
    }
    machine->Shutdown();
    return Failure(args.Command(), "no installed sensor has the port " + port + " on this machine (" + state.path +
                                       "); " + (known.empty() ? "none is installed yet: run `orv demo` first"
                                                              : "its ports: " + known));
  }

  // From here on a failure to find or draw the page is kept in result instead of returned, so that
  // the shutdown and its findings below still happen.
  int result = kExitOk;
  {
    // The enclosing block ends the life of the opened properties before Shutdown runs; held any
    // longer, the window would still exist while the machine is being taken down and checked.
    auto opened = emu::win32::OpenDeviceProperties(found->instanceId);
    if (opened.window == nullptr) {
      machine->Shutdown();
      return Failure(args.Command(), "Device Manager could not open the properties of " + found->instanceId +
                                         " (error " + std::to_string(opened.error) + ")");
    }
    HWND page = opened.window->FindPage("Biometric");
    if (page == nullptr) {
      result = Failure(args.Command(), "the property page library added no \"Biometric\" page for " + port);
    } else {
      std::printf("%s: %s, properties: \"Biometric\" page\n\n", port.c_str(), found->friendlyName.c_str());
      std::fputs(emu::win32::RenderPageText(page).c_str(), stdout);
      // The image comes on top of the text, which has already been printed, so a file that cannot
      // be written loses only the image.
      if (!png.empty()) {
        std::string error;
        if (emu::win32::RenderPageToPng(page, png, &error)) {
          auto view = emu::win32::InspectDialog(page);
          // If the dialog cannot be inspected, the size is printed as 0 x 0; the image itself is
          // already written.
          RECT size = view ? view->window.pixels : RECT{};
          std::printf("\nthe page as an image: %s (%ld x %ld pixels)\n", png.c_str(),
                      static_cast<long>(size.right - size.left), static_cast<long>(size.bottom - size.top));
        } else {
          result = Failure(args.Command(), "cannot write " + png + ": " + error);
        }
      }
    }
  }
  emu::machine::ShutdownReport report = machine->Shutdown();
  for (const auto& finding : report.reports) {
    std::fprintf(stderr, "verifier: %s: %s\n", finding.rule.c_str(), finding.detail.c_str());
  }
  // A finding turns even a page that was shown correctly into a failed run.
  if (!report.reports.empty()) result = kExitFailed;
  return result;
}

}  // namespace orv
