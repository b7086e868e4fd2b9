// The class 1.0 render stream of the codec-register HAL: the codec's rate and sample-type
// bits are written once the interface is open, and the endpoint's stream type decides which
// formats the stream offers, on which alternate setting.
#include <cstring>
#include <string>

#include "usbstream/stream_fixture.h"
#include "wave/wave_fixture.h"

namespace usbstream_test {
namespace {

using wave_test::FakePin;

// The HAL's codec registers: records each write with how many alternate settings the
// device had seen selected at that moment.
class FakeCodec final : public ICodecRegisters {
public:
    struct Write {
        ULONG reg;
        ULONG value;
        ULONG mask;
        std::size_t selectedBefore;
        bool operator==(const Write&) const = default;
    };
    explicit FakeCodec(const std::vector<UCHAR>& selected) : selected_(selected) {}

    std::vector<Write> writes;

    NTSTATUS QueryInterface(REFIID riid, PVOID* ppv) override
    {
        if (IsEqualGUID(riid, IID_ICodecRegisters) || IsEqualGUID(riid, IID_IUnknown)) {
            *ppv = static_cast<ICodecRegisters*>(this);
            return STATUS_SUCCESS;
        }
        *ppv = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    // The stream ignores the result; a failing codec must not stop it.
    NTSTATUS WriteCodecRegister(ULONG reg, ULONG value, ULONG mask) override
    {
        writes.push_back({reg, value, mask, selected_.size()});
        return STATUS_UNSUCCESSFUL;
    }

private:
    const std::vector<UCHAR>& selected_;
};

// A 16-bit stereo extensible format carrying `sampleType` in its sub-format.
WAVEFORMATEXTENSIBLE typedFormat(USHORT sampleType, ULONG rate, USHORT cbSize = 22, ULONG channelMask = 3)
{
    WAVEFORMATEXTENSIBLE f = pcmFormat(rate, 16);
    f.SubFormat.Data1 = sampleType;
    f.Format.cbSize = cbSize;
    f.dwChannelMask = channelMask;
    return f;
}

class CodecStreamTest : public StreamTest {
protected:
    // The duplex device with five playback alternate settings (16-bit stereo on 1, 3, 4
    // and 5, 24-bit on 2), so that every setting the stream may pick exists. The stream
    // has the fixture's formats on settings 1 and 2, plus `extra` on setting 1; a stream
    // type other than 0 comes from an output pin of that terminal kind.
    CUSBStream10RenderCodec* make(ULONG streamType, const std::vector<WAVEFORMATEXTENSIBLE>& extra = {})
    {
        sim::DeviceDescription d = streaming_test::duplexDescription(false);
        sim::PcmFormat pcm16 = d.function.streams[0].formats[0];
        d.function.streams[0].formats = {pcm16, d.function.streams[0].formats[1], pcm16, pcm16, pcm16};
        sim_.emplace(sim::buildDescriptors(d));
        device_ = std::make_unique<FakeUsbDevice>(*sim_, false);
        codec_ = std::make_unique<FakeCodec>(device_->selected);
        auto* stream = adopt(new (NonPagedPoolNx, 'R3KB') CUSBStream10RenderCodec(nullptr, 1, codec_.get()), false);
        for (const WAVEFORMATEXTENSIBLE& f : extra) {
            EXPECT_EQ(stream->AddFormat(&f, 1), STATUS_SUCCESS);
        }
        if (streamType != 0) {
            pin_ = std::make_unique<FakePin>(9, NodeKindOutputPin, streamType);
            EXPECT_EQ(stream->AppendElement(static_cast<IAudioElement*>(pin_.get())), STATUS_SUCCESS);
        }
        return stream;
    }
    // Registers and acquires a wave client: the stream opens for its format.
    NTSTATUS open(WAVEFORMATEXTENSIBLE format)
    {
        listeners_.push_back(std::make_unique<Listener>());
        Listener* wave = listeners_.back().get();
        PStreamClient record = nullptr;
        NTSTATUS status = stream_->RegisterClient(USBSTREAM_KEY_WAVE, &format, 5, 3, Listener::callback, wave, &record);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        wave->self = record;
        ULONG frames = 0;
        ULONG frame = 0;
        return stream_->AcquireClient(id(wave), &frames, &frame);
    }
    static std::vector<WAVEFORMATEXTENSIBLE> formatsOf(CUSBStream* stream)
    {
        std::vector<WAVEFORMATEXTENSIBLE> out(stream->GetFormatCount());
        for (ULONG i = 0; i < out.size(); ++i) {
            EXPECT_EQ(stream->GetFormat(i, &out[i]), STATUS_SUCCESS);
        }
        return out;
    }

    std::unique_ptr<FakeCodec> codec_;
    std::unique_ptr<FakePin> pin_;
};

struct CodecOpen {
    const char* name;
    WAVEFORMATEXTENSIBLE format;
    std::vector<FakeCodec::Write> writes;  // selectedBefore 1: after the alternate setting
};

class CodecRateRegister : public CodecStreamTest, public testing::WithParamInterface<CodecOpen> {};

TEST_P(CodecRateRegister, IsWrittenAfterTheAlternateSettingIsSelected)
{
    const CodecOpen& c = GetParam();
    make(0, {c.format});
    ASSERT_EQ(open(c.format), STATUS_SUCCESS) << "a failing codec write does not fail the open";
    EXPECT_EQ(device_->selected, std::vector<UCHAR>{1});
    EXPECT_EQ(codec_->writes, c.writes);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, CodecRateRegister,
    testing::Values(CodecOpen{"Pcm44100", pcmFormat(44100, 16), {{0, 0x0000, 0x7000, 1}, {0, 0, 0x0002, 1}}},
                    CodecOpen{"Pcm48000", pcmFormat(48000, 16), {{0, 0x2000, 0x7000, 1}, {0, 0, 0x0002, 1}}},
                    CodecOpen{"Pcm96000", pcmFormat(96000, 16), {{0, 0x6000, 0x7000, 1}, {0, 0, 0x0002, 1}}},
                    CodecOpen{"Pcm88200OnlyTheFormatBit", pcmFormat(88200, 16), {{0, 0, 0x0002, 1}}},
                    CodecOpen{"Ac3SetsTheFormatBit", typedFormat(0x0092, 48000),
                              {{0, 0x2000, 0x7000, 1}, {0, 2, 0x0002, 1}}}),
    [](const testing::TestParamInfo<CodecOpen>& info) { return std::string(info.param.name); });

TEST_F(CodecStreamTest, ClosingToZeroBandwidthWritesNothing)
{
    make(0);
    ASSERT_EQ(open(pcmFormat(48000, 16)), STATUS_SUCCESS);
    codec_->writes.clear();
    release();
    EXPECT_TRUE(codec_->writes.empty());
}

struct NameQuirk {
    const char* name;
    ULONG streamType;
    std::vector<WAVEFORMATEXTENSIBLE> formats;  // after SetName, in list order
    UCHAR alternateFor96k;                      // 16-bit PCM at 96 kHz; 0: not offered
};

// Before SetName the stream has 16- and 24-bit PCM at 44.1, 48 and 96 kHz, and AC-3 and
// DTS at 48 kHz as the descriptor walk lists them.
const WAVEFORMATEXTENSIBLE kAc3Listed = typedFormat(0x0092, 48000);
const WAVEFORMATEXTENSIBLE kDtsListed = typedFormat(0x0164, 48000);

std::vector<WAVEFORMATEXTENSIBLE> withoutAc3And96k()
{
    return {pcmFormat(44100, 16), pcmFormat(44100, 24), pcmFormat(48000, 16), pcmFormat(48000, 24), kDtsListed};
}
std::vector<WAVEFORMATEXTENSIBLE> operator+(std::vector<WAVEFORMATEXTENSIBLE> a,
                                            const std::vector<WAVEFORMATEXTENSIBLE>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class CodecNameQuirks : public CodecStreamTest, public testing::WithParamInterface<NameQuirk> {};

TEST_P(CodecNameQuirks, EditTheFormatsByStreamType)
{
    const NameQuirk& c = GetParam();
    auto* stream = make(c.streamType, {kAc3Listed, kDtsListed});
    ASSERT_EQ(stream->SetName(u"Output"), STATUS_SUCCESS);
    WCHAR name[STREAM_NAME_CHARS + 1] = {};
    ASSERT_EQ(stream->GetName(name), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Output");

    std::vector<WAVEFORMATEXTENSIBLE> formats = formatsOf(stream);
    ASSERT_EQ(formats.size(), c.formats.size());
    for (std::size_t i = 0; i < formats.size(); ++i) {
        EXPECT_EQ(std::memcmp(&formats[i], &c.formats[i], sizeof(WAVEFORMATEXTENSIBLE)), 0)
            << "format " << i << ": tag " << std::hex << formats[i].SubFormat.Data1 << std::dec << " at "
            << formats[i].Format.nSamplesPerSec;
    }

    // The alternate-setting map follows the lists.
    NTSTATUS status = open(pcmFormat(96000, 16));
    if (c.alternateFor96k == 0) {
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_TRUE(device_->selected.empty());
    } else {
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(device_->selected, std::vector<UCHAR>{c.alternateFor96k});
    }
}

INSTANTIATE_TEST_SUITE_P(
    StreamTypes, CodecNameQuirks,
    testing::Values(
        NameQuirk{"Speakers", 1, withoutAc3And96k(), 0},
        NameQuirk{"Headphones", 2, withoutAc3And96k() + std::vector{pcmFormat(96000, 16)}, 5},
        NameQuirk{"Spdif", 3,
                  withoutAc3And96k() + std::vector{typedFormat(0x0092, 44100, 0, 0), typedFormat(0x0092, 48000, 0, 0),
                                                   typedFormat(0x0092, 96000, 0, 0), pcmFormat(96000, 16)},
                  5},
        NameQuirk{"OtherType", 4,
                  std::vector{pcmFormat(44100, 16), pcmFormat(44100, 24), pcmFormat(48000, 16), pcmFormat(48000, 24),
                              pcmFormat(96000, 16), pcmFormat(96000, 24), kAc3Listed, kDtsListed},
                  1}),
    [](const testing::TestParamInfo<NameQuirk>& info) { return std::string(info.param.name); });

// S/PDIF's AC-3 formats are played on the alternate settings the codec gives them.
TEST_F(CodecStreamTest, SpdifAc3OpensOnItsAlternateSetting)
{
    auto* stream = make(3);
    ASSERT_EQ(stream->SetName(u"Spdif"), STATUS_SUCCESS);
    ASSERT_EQ(open(typedFormat(0x0092, 44100, 0, 0)), STATUS_SUCCESS);
    EXPECT_EQ(device_->selected, std::vector<UCHAR>{2});
}

} // namespace
} // namespace usbstream_test
