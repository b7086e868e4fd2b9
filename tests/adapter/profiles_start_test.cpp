// Every built-in device starts as far as the driver reaches today, with a silent verifier:
// no pool leak, no IRQL misuse, no leaked IRP.
#include "support/hal_report.h"
#include "support/profile_params.h"

#include "adapter_fixture.h"

namespace {

class EveryProfile : public AdapterTest, public testing::WithParamInterface<std::string> {};

TEST_P(EveryProfile, StartsThroughTheHalWithASilentVerifier)
{
    const sim::Profile* profile = sim::findProfile(GetParam());
    ASSERT_NE(profile, nullptr);
    trvtest::HalReportProbe probe;
    host::UsbPort& port = system().plug(sim::makeAudioDevice(*profile));
    system().addAndStart(port);
    ASSERT_TRUE(probe.report().has_value()) << "no HAL was built";
    EXPECT_FALSE(probe.report()->halClass.empty());
    EXPECT_TRUE(machine().log().contains("StartDevice ntStatus")) << machine().log().text();
}

INSTANTIATE_TEST_SUITE_P(BuiltIn, EveryProfile, testing::ValuesIn(trvtest::builtInProfileNames()),
                         trvtest::profileTestName);

} // namespace
