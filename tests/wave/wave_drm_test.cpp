// Protected content on a playing wave pin is forwarded to the USB stack below the driver,
// naming the pipe the audio goes out on.
#include <host/pnp/system.h>
#include <platform/ks_client.h>
#include <platform/portcls_host.h>
#include <sim/audio/audio_device.h>
#include <sim/profiles/profiles.h>

#include "support/machine_fixture.h"
#include "wave/wave_fixture.h"

// DriverEntry has C linkage so the host system can load the driver under test through its real
// entry point rather than a mangled name.
extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT, PUNICODE_STRING);

namespace {

class WaveDrm : public MachineTest {};

TEST_F(WaveDrm, AContentIdReachesTheDeviceBelowWithTheDataPipe)
{
    host::System system;
    ASSERT_TRUE(system.loadDriver(&DriverEntry));
    // The simulated USB audio device is built from the stored "headphone-amp" profile; the filter
    // opened below is one of the subdevices its start creates.
    host::UsbPort& port = system.plug(sim::makeAudioDevice(*sim::findProfile("headphone-amp")));
    ASSERT_EQ(system.addAndStart(port), STATUS_SUCCESS);
    PDEVICE_OBJECT fdo = system.functionalDevice(port);
    {
        std::unique_ptr<platform::KsFilter> filter;
        ASSERT_EQ(platform::KsFilter::open(fdo, u"HPOut00Wave", &filter), STATUS_SUCCESS);
        wave_test::WaveDataFormat format = wave_test::dataFormat(usbstream_test::pcmFormat(48000, 16));
        std::unique_ptr<platform::KsPin> pin;
        ASSERT_EQ(filter->createPin(0, format.header, &pin), STATUS_SUCCESS);
        ASSERT_EQ(pin->setState(KSSTATE_RUN), STATUS_SUCCESS);
        // Ten simulated milliseconds let the running pin start streaming before the content id is
        // set.
        machine().runFor(10 * platform::kMillisecond);

        IDrmAudioStream* drm = nullptr;
        ASSERT_EQ(pin->stream()->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm)), STATUS_SUCCESS);
        DRMRIGHTS rights{TRUE, 1};
        // The count is taken just before the call, so the check below sees exactly one new
        // forward, whatever earlier steps recorded.
        const std::size_t before = platform::portClsContentForwards().size();
        EXPECT_EQ(drm->SetContentId(42, &rights), STATUS_SUCCESS);
        drm->Release();
        const auto forwards = platform::portClsContentForwards();
        ASSERT_EQ(forwards.size(), before + 1);
        EXPECT_EQ(forwards.back().contentId, 42u);
        EXPECT_EQ(forwards.back().device, port.physicalDeviceObject());
        EXPECT_NE(forwards.back().fileObject, nullptr) << "the data pipe of the running stream";
        // The forward's context is the same pointer as its file object.
        EXPECT_EQ(static_cast<PVOID>(forwards.back().fileObject), forwards.back().context);
    }
    // The pin and filter close at the end of the block above; simulated time then runs on while
    // the system still exists.
    machine().runFor(10 * platform::kMillisecond);
}

} // namespace
