// The wave miniport: the filter it describes, format negotiation, its private property
// and which streams it opens.
#include <cstring>

#include "public/VendorPropertySets.h"
#include "wave/wave_fixture.h"

namespace wave_test {
namespace {

// Builds a client data range with a full KSDATARANGE_AUDIO FormatSize, the audio major type and
// the PCM subtype, so each case changes only what it tests (specifier, sizes or major type)
// afterwards.
KSDATARANGE_AUDIO clientRange(ULONG channels, ULONG minBits, ULONG maxBits, ULONG minRate, ULONG maxRate,
                              const GUID& specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX)
{
    KSDATARANGE_AUDIO r{};
    r.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    r.DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    r.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    r.DataRange.Specifier = specifier;
    r.MaximumChannels = channels;
    r.MinimumBitsPerSample = minBits;
    r.MaximumBitsPerSample = maxBits;
    r.MinimumSampleFrequency = minRate;
    r.MaximumSampleFrequency = maxRate;
    return r;
}

// The description is checked as a whole: two pins, one DAC node, a connection from pin 0 into that
// node and one from it out to pin 1, render as the second of three categories, and a single
// streaming range spanning 2 channels, 16 to 24 bits and 44.1 to 96 kHz.
TEST_F(WaveTest, TheEngineFormatsBecomeOneRangeOnAPlainRenderFilter)
{
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport()->GetDescription(&filter), STATUS_SUCCESS);
    ASSERT_EQ(filter->PinCount, 2u);
    EXPECT_EQ(filter->PinSize, sizeof(PCPIN_DESCRIPTOR));
    EXPECT_EQ(filter->NodeCount, 1u);
    EXPECT_TRUE(IsEqualGUID(*filter->Nodes[0].Type, KSNODETYPE_DAC));
    ASSERT_EQ(filter->ConnectionCount, 2u);
    const PCCONNECTION_DESCRIPTOR in = filter->Connections[0], out = filter->Connections[1];
    EXPECT_EQ(in.FromNode, PCFILTER_NODE);
    EXPECT_EQ(in.FromNodePin, 0u);
    EXPECT_EQ(in.ToNode, 0u);
    EXPECT_EQ(out.ToNode, PCFILTER_NODE);
    EXPECT_EQ(out.ToNodePin, 1u);
    ASSERT_EQ(filter->CategoryCount, 3u);
    EXPECT_TRUE(IsEqualGUID(filter->Categories[1], KSCATEGORY_RENDER));

    const KSPIN_DESCRIPTOR& streaming = filter->Pins[0].KsPinDescriptor;
    EXPECT_EQ(streaming.DataFlow, KSPIN_DATAFLOW_IN);
    EXPECT_EQ(streaming.Communication, KSPIN_COMMUNICATION_SINK);
    ASSERT_EQ(streaming.DataRangesCount, 1u);
    const auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(streaming.DataRanges[0]);
    EXPECT_EQ(range->DataRange.FormatSize, sizeof(KSDATARANGE_AUDIO));
    EXPECT_TRUE(IsEqualGUID(range->DataRange.SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
    EXPECT_EQ(range->MaximumChannels, 2u);
    EXPECT_EQ(range->MinimumBitsPerSample, 16u);
    EXPECT_EQ(range->MaximumBitsPerSample, 24u);
    EXPECT_EQ(range->MinimumSampleFrequency, 44100u);
    EXPECT_EQ(range->MaximumSampleFrequency, 96000u);

    const PCPIN_DESCRIPTOR& bridge = filter->Pins[1];
    // The bridge pin allows no instances and does not communicate; it only models the analog
    // output.
    EXPECT_EQ(bridge.MaxFilterInstanceCount, 0u);
    EXPECT_EQ(bridge.KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
    EXPECT_EQ(bridge.KsPinDescriptor.Communication, KSPIN_COMMUNICATION_NONE);
    EXPECT_TRUE(IsEqualGUID(bridge.KsPinDescriptor.DataRanges[0]->SubFormat, KSDATAFORMAT_SUBTYPE_ANALOG));

    PMINIPORTINFO info = nullptr;
    // QueryInterface adds a reference, which the Release below gives back.
    ASSERT_EQ(miniport()->QueryInterface(IID_IMiniportInfo, reinterpret_cast<PVOID*>(&info)), STATUS_SUCCESS);
    PWSTR name = nullptr;
    EXPECT_EQ(info->GetSubdeviceName(&name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"HeadphonesOut01Wave");
    info->Release();
}

// With a GUID_NULL specifier the answer is always the engine's 24-bit format; its rate is the
// default rate when one is set and lies inside 44100 to 96000, otherwise the range maximum.
TEST_F(WaveTest, IntersectionWithoutSpecifierTakesDefaultRateOnlyInsideTheRange)
{
    struct Case {
        ULONG defaultRate;  // 0: not set
        ULONG rate;
    };
    // Traced: unset gives 96000; 48000 and 44100 are in range and kept; 32000 is below and 192000
    // above the range, so both fall back to 96000. The default rate is only set for nonzero
    // entries and carries over between iterations.
    const Case cases[] = {{0, 96000}, {48000, 48000}, {44100, 44100}, {32000, 96000}, {192000, 96000}};
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport()->GetDescription(&filter), STATUS_SUCCESS);
    PKSDATARANGE mine = filter->Pins[0].KsPinDescriptor.DataRanges[0];
    for (const Case& c : cases) {
        if (c.defaultRate != 0) {
            setDefaultRate(c.defaultRate);
        }
        KSDATARANGE_AUDIO client = clientRange(2, 8, 32, 8000, 192000, GUID_NULL);
        WaveDataFormat result;
        ULONG length = 0;
        ASSERT_EQ(miniport()->DataRangeIntersection(0, &client.DataRange, mine, sizeof(result), &result, &length),
                  STATUS_SUCCESS);
        // 104 bytes is a 64-byte KSDATAFORMAT followed by a 40-byte WAVEFORMATEXTENSIBLE.
        EXPECT_EQ(length, 104u);
        EXPECT_EQ(result.header.FormatSize, 104u);
        EXPECT_EQ(result.format.Format.nSamplesPerSec, c.rate) << "DefaultRate " << c.defaultRate;
        const WAVEFORMATEXTENSIBLE expected = pcmFormat(c.rate, 24);
        EXPECT_EQ(std::memcmp(&result.format, &expected, sizeof(expected)), 0) << "the engine's own 24-bit format";
    }
}

// An output length of 0 is a size query that reports 104 with STATUS_BUFFER_OVERFLOW, while a
// nonzero length below 104 reports nothing; mismatched channels, rates, bits or major type give
// STATUS_NO_MATCH, and only a full match writes a format.
TEST_F(WaveTest, IntersectionWithSpecifierFollowsTheSizeAndMatchRules)
{
    struct Case {
        const char* what;
        KSDATARANGE_AUDIO client;
        ULONG outputLength;
        NTSTATUS status;
        ULONG reported;  // length reported on overflow or success
    };
    KSDATARANGE_AUDIO wrongMajor = clientRange(2, 16, 16, 44100, 48000);
    // A specifier GUID stands in the major-format field, so the range is no longer audio.
    wrongMajor.DataRange.MajorFormat = KSDATAFORMAT_SPECIFIER_NONE;
    KSDATARANGE_AUDIO shortRange = clientRange(2, 16, 16, 44100, 48000);
    // Cutting FormatSize to a plain KSDATARANGE leaves the audio limits outside the stated size.
    shortRange.DataRange.FormatSize = sizeof(KSDATARANGE);
    const Case cases[] = {
        {"common stereo 16-bit up to 48 kHz", clientRange(2, 16, 16, 44100, 48000), 104, STATUS_SUCCESS, 104},
        {"size query", clientRange(2, 16, 16, 44100, 48000), 0, STATUS_BUFFER_OVERFLOW, 104},
        {"short output", clientRange(2, 16, 16, 44100, 48000), 100, STATUS_BUFFER_TOO_SMALL, 0},
        {"mono is no engine format", clientRange(1, 16, 24, 44100, 96000), 104, STATUS_NO_MATCH, 0},
        {"rates do not overlap", clientRange(2, 16, 24, 8000, 22050), 104, STATUS_NO_MATCH, 0},
        {"bits do not overlap", clientRange(2, 8, 8, 44100, 96000), 104, STATUS_NO_MATCH, 0},
        {"not audio", wrongMajor, 104, STATUS_NO_MATCH, 0},
        {"DirectSound on the streaming pin", clientRange(2, 16, 16, 44100, 48000, KSDATAFORMAT_SPECIFIER_DSOUND), 104,
         STATUS_NOT_SUPPORTED, 0},
        {"client range without audio limits", shortRange, 104, STATUS_INVALID_PARAMETER, 0},
    };
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport()->GetDescription(&filter), STATUS_SUCCESS);
    PKSDATARANGE mine = filter->Pins[0].KsPinDescriptor.DataRanges[0];
    for (const Case& c : cases) {
        KSDATARANGE_AUDIO client = c.client;
        WaveDataFormat result;
        ULONG length = 0;
        EXPECT_EQ(miniport()->DataRangeIntersection(0, &client.DataRange, mine, c.outputLength, &result, &length),
                  c.status)
            << c.what;
        EXPECT_EQ(length, c.reported) << c.what;
        if (c.status == STATUS_SUCCESS) {
            // For the client's 44100 to 48000 Hz at 16 bits, the chosen format is 48000 Hz,
            // 16-bit.
            const WAVEFORMATEXTENSIBLE expected = pcmFormat(48000, 16);
            EXPECT_EQ(std::memcmp(&result.format, &expected, sizeof(expected)), 0) << c.what;
        }
    }
}

// The automation table has one GET-only property in the vendor set; its handler copies the HAL's
// stream record and reports the size it wrote.
TEST_F(WaveTest, VendorPropertyReturnsTheHalStreamRecord)
{
    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport()->GetDescription(&filter), STATUS_SUCCESS);
    const PCAUTOMATION_TABLE* table = filter->AutomationTable;
    ASSERT_EQ(table->PropertyCount, 1u);
    const PCPROPERTY_ITEM& item = table->Properties[0];
    EXPECT_TRUE(IsEqualGUID(*item.Set, KSPROPSETID_VendorTopology));
    EXPECT_EQ(item.Id, 1u);
    EXPECT_EQ(item.Flags, ULONG(PCPROPERTY_ITEM_FLAG_GET));

    StreamCapsRecord record{};
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = miniport();
    // Node ULONG(-1) addresses the filter itself, not a node.
    request.Node = ULONG(-1);
    request.PropertyItem = &item;
    request.Verb = KSPROPERTY_TYPE_GET;
    request.Value = &record;
    request.ValueSize = sizeof(record);
    ASSERT_EQ(item.Handler(&request), STATUS_SUCCESS);
    EXPECT_EQ(request.ValueSize, 32u);
    EXPECT_EQ(record.ulMask, hal_.record.ulMask);
    EXPECT_EQ(record.ulFeature, hal_.record.ulFeature);

    // One byte short of the 32-byte record is refused.
    request.ValueSize = 31;
    EXPECT_EQ(item.Handler(&request), STATUS_INVALID_DEVICE_REQUEST);
}

// A refused open must leave no claim behind: after the bad format, a valid open still succeeds.
// Only one stream may be open at a time, render or capture, until it is released.
TEST_F(WaveTest, OneStreamAtATimeAndARefusedOpenLeavesNoClaim)
{
    EXPECT_EQ(open(pcmFormat(32000, 16)).status, STATUS_INVALID_PARAMETER) << "no such engine format";
    OpenStream& first = open(pcmFormat(48000, 16));
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_NE(first.dma, nullptr);
    EXPECT_NE(first.group, nullptr);
    EXPECT_EQ(open(pcmFormat(44100, 16)).status, STATUS_INSUFFICIENT_RESOURCES) << "second render stream";
    // The TRUE argument asks for a capture stream.
    EXPECT_EQ(open(pcmFormat(48000, 16), 0, TRUE).status, STATUS_INSUFFICIENT_RESOURCES) << "capture beside render";
    first.release();
    EXPECT_EQ(open(pcmFormat(96000, 24)).status, STATUS_SUCCESS) << "the closed stream gave its pin back";
}

TEST_F(WaveTest, APlainFormatIsAcceptedAsTheEngineDescribesIt)
{
    // The port may hand over a plain WAVEFORMATEX (82-byte data format).
#pragma pack(push, 1)
    struct {
        KSDATAFORMAT header;
        WAVEFORMATEX format;
    } plain{};
#pragma pack(pop)
    plain.header.FormatSize = sizeof(plain);
    plain.header.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    // Average bytes and block align are left zero, so the buffer size below comes from the
    // engine's format, not from these fields.
    plain.format = {WAVE_FORMAT_PCM, 2, 48000, 0, 0, 16, 0};
    OpenStream s;
    ASSERT_EQ(miniport()->NewStream(&s.stream, nullptr, NonPagedPool, 0, FALSE, &plain.header, &s.dma, &s.group),
              STATUS_SUCCESS);
    // 48000 Hz times 2 channels times 2 bytes is 192000 bytes per second, and 50 ms of that is
    // 9600.
    EXPECT_EQ(s.dma->AllocatedBufferSize(), 9600u) << "50 ms at the engine's 192000 bytes per second";
    s.release();

    // 86 matches neither the 82-byte plain layout nor the 104-byte extensible one.
    plain.header.FormatSize = 86;  // no layout has this size
    EXPECT_EQ(miniport()->NewStream(&s.stream, nullptr, NonPagedPool, 0, FALSE, &plain.header, &s.dma, &s.group),
              STATUS_INVALID_PARAMETER);
}


// An S/PDIF output whose engine also carries AC-3: a third pin takes the compressed
// formats, and DirectSound clients get the larger result there.
TEST_F(WaveTest, SpdifOutputPublishesItsCompressedFormatsOnAThirdPin)
{
    // The engine holds its elements until it goes, after the test body.
    static FakePin spdif{9, NodeKindOutputPin, 3};
    // Appending an output-pin element to the engine is what makes the filter grow a third pin; the
    // element must outlive the test body, hence static.
    ASSERT_EQ(engine_->AppendElement(static_cast<IAudioElement*>(&spdif)), STATUS_SUCCESS);
    WAVEFORMATEXTENSIBLE ac3 = pcmFormat(48000, 16);
    ac3.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    // Changing Data1 turns the PCM subformat into a different, non-PCM subformat, which the third
    // pin then publishes.
    ac3.SubFormat.Data1 = 0x0092;
    ASSERT_EQ(engine_->AddFormat(&ac3, 3), STATUS_SUCCESS);

    PPCFILTER_DESCRIPTOR filter = nullptr;
    ASSERT_EQ(miniport()->GetDescription(&filter), STATUS_SUCCESS);
    // The extra element adds a pin, two nodes and three connections to the plain filter's two, one
    // and two.
    ASSERT_EQ(filter->PinCount, 3u);
    EXPECT_EQ(filter->NodeCount, 3u);
    EXPECT_EQ(filter->ConnectionCount, 5u);
    const KSPIN_DESCRIPTOR& pin2 = filter->Pins[2].KsPinDescriptor;
    ASSERT_NE(pin2.Name, nullptr);
    EXPECT_TRUE(IsEqualGUID(*pin2.Name, KSNODETYPE_SPDIF_INTERFACE));
    ASSERT_EQ(pin2.DataRangesCount, 1u);
    EXPECT_TRUE(IsEqualGUID(pin2.DataRanges[0]->SubFormat, ac3.SubFormat));

    struct Case {
        const char* what;
        GUID subFormat;
        GUID specifier;
        NTSTATUS status;
        ULONG reported;
    };
    // DirectSound answers are 8 bytes longer than wave-format ones (112 against 104), and a PCM
    // subtype does not match the compressed range on pin 2.
    const Case cases[] = {
        {"DirectSound size query", ac3.SubFormat, KSDATAFORMAT_SPECIFIER_DSOUND, STATUS_BUFFER_OVERFLOW, 112},
        {"wave format size query", ac3.SubFormat, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, STATUS_BUFFER_OVERFLOW, 104},
        {"PCM belongs on the streaming pin", KSDATAFORMAT_SUBTYPE_PCM, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX,
         STATUS_NO_MATCH, 0},
    };
    for (const Case& c : cases) {
        KSDATARANGE_AUDIO client = clientRange(2, 16, 16, 48000, 48000, c.specifier);
        client.DataRange.SubFormat = c.subFormat;
        ULONG length = 0;
        // A null buffer with output length 0 is a pure size query: only the length is written.
        EXPECT_EQ(miniport()->DataRangeIntersection(2, &client.DataRange, pin2.DataRanges[0], 0, nullptr, &length),
                  c.status)
            << c.what;
        EXPECT_EQ(length, c.reported) << c.what;
    }
    // A full DirectSound answer: the buffer description, then a stereo extensible format.
    KSDATARANGE_AUDIO client = clientRange(2, 16, 16, 48000, 48000, KSDATAFORMAT_SPECIFIER_DSOUND);
    client.DataRange.SubFormat = ac3.SubFormat;
    std::vector<BYTE> result(112);
    ULONG length = 0;
    ASSERT_EQ(miniport()->DataRangeIntersection(2, &client.DataRange, pin2.DataRanges[0], 112, result.data(), &length),
              STATUS_SUCCESS);
    EXPECT_EQ(length, 112u);
    WAVEFORMATEXTENSIBLE format{};
    // The extensible format starts after the KSDATAFORMAT header and the 8-byte buffer
    // description, which is where the 112 = 104 + 8 comes from.
    std::memcpy(&format, result.data() + sizeof(KSDATAFORMAT) + 8, sizeof(format));
    EXPECT_EQ(format.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(format.Format.nChannels, 2);
    EXPECT_EQ(format.Format.nSamplesPerSec, 48000u);
    // Block align 4 is 2 channels of 2 bytes each.
    EXPECT_EQ(format.Format.nBlockAlign, 4);
}

} // namespace
} // namespace wave_test
