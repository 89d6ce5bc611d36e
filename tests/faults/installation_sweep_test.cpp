// Fault sweeps of a sensor's installation and removal by setup with the
// co-installer: every user-mode registry call and every port database call
// failed in turn, one per run. Whatever fails, a COM number the database
// hands out is the device's "PortName", and a "PortName" names a number the
// database holds: a number taken with no name is lost for good, and a name
// whose number is free is handed out again to the next device. A step that
// fails says so; a removal that fails keeps the device and its number.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "coinstaller/machine_fixture.h"
#include "emu/kernel/fault_injection.h"
#include "emu/win32/device_install.h"

namespace {

using emu::FaultSite;

constexpr uint64_t kMostCalls = 200;

const char* SiteName(FaultSite site) { return site == FaultSite::PortDatabase ? "port database call" : "registry call"; }

class InstallationSweep : public orv_test::MachineTest {
 protected:
  // The numbers the database holds, 1-based.
  static std::vector<unsigned> Taken() {
    std::vector<unsigned> numbers;
    auto bitmap = PortDatabase();
    for (size_t byte = 0; byte < bitmap.size(); ++byte) {
      for (unsigned bit = 0; bit < 8; ++bit) {
        if (bitmap[byte] & (1u << bit)) numbers.push_back(unsigned(byte * 8 + bit + 1));
      }
    }
    return numbers;
  }

  // The number in the device's "PortName", if it has one.
  static std::optional<unsigned> NamedNumber(const std::string& instanceId) {
    auto value = HardwareValue(instanceId, "PortName");
    if (!value || value->bytes.rfind("COM", 0) != 0) return std::nullopt;
    return unsigned(std::strtoul(value->bytes.c_str() + 3, nullptr, 10));
  }

  // The database and the device agree: a number it holds beyond `before` is
  // the device's name, and the device's name is a number it holds.
  static void ExpectAgreement(const std::string& instanceId, const std::vector<unsigned>& before,
                              const char* when) {
    SCOPED_TRACE(when);
    std::vector<unsigned> added;
    for (unsigned number : Taken()) {
      if (std::find(before.begin(), before.end(), number) == before.end()) added.push_back(number);
    }
    std::optional<unsigned> named = NamedNumber(instanceId);
    EXPECT_LE(added.size(), 1u) << "more than one number taken for one device";
    if (!added.empty()) {
      EXPECT_EQ(named, added.front()) << "COM" << added.front() << " taken, but the device is not named after it";
    }
    if (named) {
      EXPECT_TRUE(PortTaken(*named)) << "the device is named COM" << *named << ", a number the database holds free";
    }
  }

  static void Trace(const char* what, FaultSite site, uint64_t nth) {
    if (std::getenv("ORV_SWEEP_TRACE") != nullptr) {
      std::fprintf(stderr, "[ sweep    ] %s: %s %llu fails\n", what, SiteName(site),
                   static_cast<unsigned long long>(nth));
    }
  }

  // Reinstalled: the device was installed once before and has a "PortName".
  void SweepInstallation(bool reinstalled);
  void SweepRemoval();
};

void InstallationSweep::SweepInstallation(bool reinstalled) {
  uint64_t survived = 0;
  int serial = 0;
  for (FaultSite site : {FaultSite::PortDatabase, FaultSite::UserRegistry}) {
    for (uint64_t nth = 1; nth <= kMostCalls; ++nth) {
      SCOPED_TRACE(std::string(SiteName(site)) + " " + std::to_string(nth) + " of the installation fails");
      Trace("installation", site, nth);
      SetPortDatabase({0x01});
      emu::DevInst node = AddSensor("Tivane Orv biometric sensor", "ORVI" + std::to_string(++serial));
      std::string id = InstanceId(node);
      std::optional<unsigned> earlier;
      if (reinstalled) {
        ASSERT_EQ(emu::InstallDevice(node).error, static_cast<DWORD>(NO_ERROR));
        earlier = NamedNumber(id);
        ASSERT_TRUE(earlier.has_value());
      }
      std::vector<unsigned> before = Taken();
      emu::SetFaultRule({.site = site, .nth = nth});
      emu::InstallOutcome outcome = emu::InstallDevice(node);
      bool injected = emu::FaultsInjected(site) > 0;
      emu::ClearFaults();
      ExpectAgreement(id, before, "after the installation");
      if (outcome.error != NO_ERROR) {
        EXPECT_TRUE(injected) << "the installation failed without a fault: " << outcome.error;
        EXPECT_EQ(Taken(), before) << "a failed installation kept a number";
        // The step that claims puts back the name it overwrote; a later step
        // no longer knows it and leaves the device without one.
        bool failedAtTheClaim = outcome.calls.empty() ||
                                (outcome.calls.back().function == DIF_INSTALLDEVICE &&
                                 !outcome.calls.back().postProcessing);
        EXPECT_EQ(NamedNumber(id), failedAtTheClaim ? earlier : std::nullopt)
            << "a failed installation left the device another name";
      }
      if (!injected) {
        EXPECT_EQ(outcome.error, static_cast<DWORD>(NO_ERROR));
        EXPECT_TRUE(NamedNumber(id).has_value()) << "the installation without a fault named no port";
      }
      // The removal without faults gives back whatever the device holds. (A
      // reinstallation that succeeded left the earlier number taken, as every
      // installation claims anew without giving back.)
      std::optional<unsigned> named = NamedNumber(id);
      emu::InstallOutcome removal = emu::RemoveDevice(node);
      EXPECT_EQ(removal.error, static_cast<DWORD>(NO_ERROR));
      std::vector<unsigned> expected = before;
      if (named) std::erase(expected, *named);
      EXPECT_EQ(Taken(), expected) << "the removal left a number taken";
      if (!injected) break;
      ++survived;
    }
  }
  std::printf("[ sweep    ] %llu installation faults injected and survived\n",
              static_cast<unsigned long long>(survived));
  EXPECT_GT(survived, 2u);
}

void InstallationSweep::SweepRemoval() {
  SetPortDatabase({0x01});
  uint64_t survived = 0;
  int serial = 0;
  for (FaultSite site : {FaultSite::PortDatabase, FaultSite::UserRegistry}) {
    for (uint64_t nth = 1; nth <= kMostCalls; ++nth) {
      SCOPED_TRACE(std::string(SiteName(site)) + " " + std::to_string(nth) + " of the removal fails");
      Trace("removal", site, nth);
      emu::DevInst node = AddSensor("Tivane Orv biometric sensor", "ORVR" + std::to_string(++serial));
      std::string id = InstanceId(node);
      std::vector<unsigned> before = Taken();
      ASSERT_EQ(emu::InstallDevice(node).error, static_cast<DWORD>(NO_ERROR));
      std::optional<unsigned> named = NamedNumber(id);
      ASSERT_TRUE(named.has_value());
      emu::SetFaultRule({.site = site, .nth = nth});
      emu::InstallOutcome removal = emu::RemoveDevice(node);
      bool injected = emu::FaultsInjected(site) > 0;
      emu::ClearFaults();
      if (removal.error == NO_ERROR) {
        // The device is gone: its number must be free again.
        EXPECT_EQ(Taken(), before) << "a removal that succeeded kept COM" << *named;
      } else {
        EXPECT_TRUE(injected) << "the removal failed without a fault";
        // The device stays, named after the number it still holds.
        ExpectAgreement(id, before, "after the failed removal");
        EXPECT_EQ(emu::RemoveDevice(node).error, static_cast<DWORD>(NO_ERROR));
        EXPECT_EQ(Taken(), before);
      }
      if (!injected) break;
      ++survived;
    }
  }
  std::printf("[ sweep    ] %llu removal faults injected and survived\n", static_cast<unsigned long long>(survived));
  EXPECT_GT(survived, 0u);
}

// Among what these sweeps reach: an installation whose friendly name cannot
// be set must take back the "PortName" it wrote along with the number, and a
// removal whose device key cannot be opened must fail rather than go with the
// number taken for good.
TEST_F(InstallationSweep, AFailedInstallationLeavesNoNameOfAFreeNumber) { SweepInstallation(false); }

TEST_F(InstallationSweep, AFailedReinstallationTakesBackOnlyWhatItClaimed) { SweepInstallation(true); }

TEST_F(InstallationSweep, ARemovalThatSucceedsGivesTheNumberBack) { SweepRemoval(); }

}  // namespace
