// Names the driver gives: engine subdevice names, the hardware key's friendly name, and
// the endpoint names extended once per device.
#include <platform/registry_store.h>

#include "adapter/DeviceNaming.h"
#include "adapter_fixture.h"

namespace {

// Decodes a REG_SZ value as little-endian UTF-16 up to the first NUL or the end of the data. A
// missing value gives an empty string, and an odd trailing byte is ignored.
std::u16string text(const std::optional<platform::RegistryValue>& value)
{
    std::u16string result;
    if (!value) {
        return result;
    }
    for (std::size_t i = 0; i + 1 < value->data.size(); i += 2) {
        char16_t c = static_cast<char16_t>(value->data[i] | (value->data[i + 1] << 8));
        if (c == 0) {
            break;
        }
        result += c;
    }
    return result;
}

TEST(EngineNames, CountPerDirectionAndStreamType)
{
    // The extension is zeroed once and shared by every case, so each expected name depends on the
    // cases before it. In the expected names, each direction and stream type numbers its names
    // separately: the second playback type 1 gets SPKOut01, while capture type 1 starts at
    // SPKIn00.
    TRV_DEVICE_EXTENSION extension{};
    struct Case { BOOLEAN capture; ULONG type; const char16_t* name; };
    const Case cases[] = {
        {FALSE, 1, u"SPKOut00"}, {FALSE, 1, u"SPKOut01"}, {TRUE, 1, u"SPKIn00"},
        {TRUE, 7, u"MicIn00"},   {FALSE, 2, u"HPOut00"},  {TRUE, 7, u"MicIn01"},
    };
    for (const Case& c : cases) {
        // The buffer size is passed in bytes, as sizeof gives it, which here is 51 WCHARs.
        WCHAR name[51];
        ASSERT_TRUE(NT_SUCCESS(BuildEngineName(&extension, c.capture, c.type, name, sizeof(name))));
        EXPECT_EQ(std::u16string(name), std::u16string(c.name));
    }
    WCHAR name[51];
    // Stream type 19 gets no name and is refused.
    EXPECT_EQ(BuildEngineName(&extension, FALSE, 19, name, sizeof(name)), STATUS_INVALID_PARAMETER);
}

TEST(StringDescriptors, TextIsTrimmedAndMalformedDescriptorsAreRefused)
{
    struct Case { std::vector<uint8_t> bytes; bool ok; std::u16string text; };
    // Byte 0 is the descriptor length and byte 1 its type. The cases expect a length above 2 that
    // is no larger than what arrived, a type of 3, and trailing spaces trimmed from the text.
    const Case cases[] = {
        {{10, 3, 'T', 0, 'R', 0, 'V', 0, ' ', 0}, true, u"TRV"},  // trailing space dropped
        {{2, 3}, false, u""},                                   // empty
        {{1, 3}, false, u""},                                   // shorter than its header
        {{12, 3, 'A', 0}, false, u""},                          // longer than what arrived
        {{6, 1, 'A', 0, 'B', 0}, false, u""},                   // not a string descriptor
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer = c.bytes;
        WCHAR out[16];
        // Unlike BuildEngineName, the output capacity here is given as 16 characters.
        EXPECT_EQ(StringDescriptorText(buffer.data(), static_cast<ULONG>(buffer.size()), out, 16) != FALSE, c.ok);
        if (c.ok) {
            EXPECT_EQ(std::u16string(out), c.text);
        }
    }
}

class Naming : public AdapterTest {
protected:
    // Each Naming test plugs the default device and runs AddDevice without starting it, then keeps
    // the physical device object.
    void SetUp() override
    {
        AdapterTest::SetUp();
        port_ = &addDevice();
        pdo_ = port_->physicalDeviceObject();
    }
    // An audio endpoint interface as setup leaves it: registered, with the INF's name.
    std::u16string addEndpoint(const char16_t* reference, const char16_t* friendlyName)
    {
        UNICODE_STRING ref;
        RtlInitUnicodeString(&ref, reference);
        UNICODE_STRING link{};
        EXPECT_TRUE(NT_SUCCESS(IoRegisterDeviceInterface(pdo_, &KSCATEGORY_AUDIO, &ref, &link)));
        std::u16string result(link.Buffer, link.Length / 2);
        HANDLE key = nullptr;
        EXPECT_TRUE(NT_SUCCESS(IoOpenDeviceInterfaceRegistryKey(&link, KEY_ALL_ACCESS, &key)));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, u"FriendlyName");
        std::u16string value(friendlyName);
        ZwSetValueKey(key, &name, 0, REG_SZ, value.data(), static_cast<ULONG>((value.size() + 1) * 2));
        ZwClose(key);
        RtlFreeUnicodeString(&link);
        return result;
    }
    // Reads FriendlyName from the Device Parameters subkey of the interface's registry key, which
    // is where the tests expect both addEndpoint's value and the driver's renaming to appear.
    std::u16string endpointName(const std::u16string& link)
    {
        auto entry = machine().io().interfaceByLink(link);
        return text(machine().registry().value(entry->registryKey + u"\\Device Parameters", u"FriendlyName"));
    }
    host::UsbPort* port_ = nullptr;
    PDEVICE_OBJECT pdo_ = nullptr;
};

TEST_F(Naming, AMultiEndpointDeviceExtendsEachEndpointNameOnce)
{
    std::u16string speakers = addEndpoint(u"SPKOut00", u"Speakers");
    std::u16string line = addEndpoint(u"SPKOut01", u"Line");
    std::u16string global = addEndpoint(u"GLOBAL", u"Kept");
    // The second call finds the marks left by the first and does not append the suffix again. The
    // GLOBAL endpoint keeps its own name.
    NameAudioInterfaces(pdo_, u"TRV-3E", TRUE);
    NameAudioInterfaces(pdo_, u"TRV-3E", TRUE);  // a second start finds the marks
    EXPECT_EQ(endpointName(speakers), u"Speakers(TRV-3E)");
    EXPECT_EQ(endpointName(line), u"Line(TRV-3E)");
    EXPECT_EQ(endpointName(global), u"Kept");
    auto entry = machine().io().interfaceByLink(speakers);
    // The mark is a REG_DWORD value named Done under the endpoint's Device Parameters key.
    auto done = machine().registry().value(entry->registryKey + u"\\Device Parameters", u"Done");
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->type, static_cast<ULONG>(REG_DWORD));
}

TEST_F(Naming, ASingleEndpointDeviceTakesTheProductNameAndLongNamesAreBounded)
{
    std::u16string speakers = addEndpoint(u"SPKOut00", u"Speakers");
    // With FALSE, the endpoint's name is replaced by the product name instead of being extended.
    // With TRUE, a 120-character name is cut to FRIENDLY_NAME_MAX_CHARS.
    NameAudioInterfaces(pdo_, u"TRV-3E", FALSE);
    EXPECT_EQ(endpointName(speakers), u"TRV-3E");

    std::u16string longName(120, u'x');
    std::u16string mic = addEndpoint(u"MicIn00", longName.c_str());
    NameAudioInterfaces(pdo_, u"TRV-3E", TRUE);
    EXPECT_EQ(endpointName(mic).size(), static_cast<std::size_t>(FRIENDLY_NAME_MAX_CHARS));
}

TEST_F(Naming, TheHardwareKeyIsFoundThroughTheHardwareIds)
{
    // The value is written through the functional and physical device objects, then read back from
    // the device node's enumeration key. The size passed includes the terminating NUL.
    PDEVICE_OBJECT fdo = system().functionalDevice(*port_);
    std::u16string product = u"TRV-3E Headphone Amplifier";
    ASSERT_TRUE(NT_SUCCESS(WriteHardwareKeyValue(fdo, pdo_, u"FriendlyName", REG_SZ, product.data(),
                                                 static_cast<ULONG>((product.size() + 1) * 2))));
    auto* node = machine().io().node(pdo_);
    EXPECT_EQ(text(machine().registry().value(node->enumKey(), u"FriendlyName")), product);
}

} // namespace
