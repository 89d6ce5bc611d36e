// The registry query of the driver's entry (RtlQueryRegistryValues, absolute
// and optional, one direct REG_DWORD entry with a default per setting) asked
// of Wine's ntdll and of our kernel on a key that lacks the first and the last
// value. Windows documents the answer: success, each missing entry gets its
// default. This is the evidence for the one difference the driver test
// accepts: on Wine the driver writes back none of its defaults.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "driver/platform/nt_registry.h"
#include "emu/kernel/registry_store.h"
#include "emu/machine/machine.h"
#include "wine_session.h"

namespace wine_test {
namespace {

std::map<std::string, std::string> Lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

class RegistryQueryOnWine : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!Available()) GTEST_SKIP() << UnavailableReason();
  }
};

TEST_P(RegistryQueryOnWine, MissingValuesGetTheirDefaultsOnOursAndFailTheTableOnWine) {
  const std::string target = GetParam();
  {
    emu::machine::Machine machine;
    const char16_t path[] = u"\\Registry\\Machine\\SOFTWARE\\OrvWineTest";
    ASSERT_EQ(emu::registry::WriteValue(path, u"Present", emu::reg_type::kDword, emu::registry::DwordData(7)),
              emu::RegStatus::Ok);
    ULONG values[3] = {0x11, 0x22, 0x33};
    ULONG defaults[3] = {5, 6, 9};
    const WCHAR* names[3] = {u"MissingFirst", u"Present", u"MissingLast"};
    RTL_QUERY_REGISTRY_TABLE table[4] = {};
    for (int i = 0; i < 3; i++) {
      table[i].Flags = RTL_QUERY_REGISTRY_DIRECT;
      table[i].Name = const_cast<PWSTR>(names[i]);
      table[i].EntryContext = &values[i];
      table[i].DefaultType = REG_DWORD;
      table[i].DefaultData = &defaults[i];
      table[i].DefaultLength = sizeof(ULONG);
    }
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(values[0], 5u);
    EXPECT_EQ(values[1], 7u);
    EXPECT_EQ(values[2], 9u);
    machine.Shutdown();
  }

  std::string harness = ImageDir(target) + "/wine-test/OrvWineHarness.exe";
  CommandResult run = RunWindows(SideOf(target), {harness, "rtlquery"});
  ASSERT_EQ(run.status, 0) << run.output;
  std::map<std::string, std::string> wine = Lines(run.output);
  if (wine["query.status"] == "00000000") {
    // Wine answers as Windows does: the driver test's accepted difference is gone.
    EXPECT_EQ(wine["query.values"], "5,7,9") << run.output;
  } else {
    EXPECT_EQ(wine["query.status"], "C000000D") << run.output;  // STATUS_INVALID_PARAMETER
    EXPECT_EQ(wine["query.values"], "17,34,51") << run.output;  // nothing stored, not even the present value
    std::printf("[ Wine's fault ] RtlQueryRegistryValues fails the table at a missing value: %s\n",
                wine["query.status"].c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, RegistryQueryOnWine, testing::Values("i686", "x86_64"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace wine_test
