// A class 1.0 stream of the duplex test device over a FakeUsbDevice, with clients that
// record what they are told and fill render buffers with a known byte pattern.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "streaming/streaming_device.h"
#include "support/machine_fixture.h"
#include "usbstream/USBStream10.h"
#include "usbstream/fake_usb_device.h"

namespace usbstream_test {

inline WAVEFORMATEXTENSIBLE pcmFormat(ULONG rate, USHORT bits, USHORT channels = 2)
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.wBitsPerSample = bits;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = 3;
    f.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    return f;
}

struct Heard {
    PStreamClient client;
    ULONG code;
    ULONG value;  // bytes moved, frames per URB, or byte count
    PVOID buffer;
};

// Every client callback hears every notification; `of` keeps those about its own client.
// The notifications come from the bus's DPCs on whichever thread moves the clock, so the
// record is read and cleared under a lock.
class Listener {
public:
    PStreamClient self = nullptr;
    static VOID callback(PVOID context, PVOID argument1, PVOID)
    {
        auto* listener = static_cast<Listener*>(context);
        auto* n = static_cast<PStreamNotification>(argument1);
        ULONG value = n->ulCode == STREAM_NOTIFY_BYTES_MOVED     ? n->ulBytesMoved
                      : n->ulCode == STREAM_NOTIFY_CLIENT_CHANGE ? n->Change.ulFramesPerUrb
                                                                 : n->Data.ulByteCount;
        std::lock_guard lock(listener->mutex_);
        listener->heard_.push_back({n->pClient, n->ulCode, value, n->Data.pvBuffer});
    }
    std::vector<Heard> heard() const
    {
        std::lock_guard lock(mutex_);
        return heard_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        heard_.clear();
    }
    std::vector<Heard> of(ULONG code) const
    {
        std::vector<Heard> out;
        for (const Heard& h : heard()) {
            if (h.code == code && h.client == self) {
                out.push_back(h);
            }
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Heard> heard_;
};

// Frames per packet of the pending render transfers, completing each (which resubmits
// the next) until `packets` packets have been seen. Feedback transfers (IN) beside them
// complete as they come, carrying no values.
inline std::vector<ULONG> renderPackets(FakeUsbDevice& device, ULONG packets, ULONG blockAlign)
{
    std::vector<ULONG> frames;
    while (frames.size() < packets) {
        const _URB_ISOCH_TRANSFER& iso = FakeUsbDevice::urbOf(device.front())->UrbIsochronousTransfer;
        if (iso.TransferFlags & USBD_TRANSFER_DIRECTION_IN) {
            device.completeNext(STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](_URB_ISOCH_TRANSFER& feedback) {
                for (ULONG i = 0; i < feedback.NumberOfPackets; ++i) feedback.IsoPacket[i].Length = 0;
            });
            continue;
        }
        for (ULONG i = 0; i < iso.NumberOfPackets && frames.size() < packets; ++i) {
            frames.push_back(iso.IsoPacket[i].Length / blockAlign);
        }
        device.completeNext();
    }
    return frames;
}

class StreamTest : public MachineTest {
protected:
    void TearDown() override
    {
        release();
        MachineTest::TearDown();
    }

    // Clients leave in the calling order (their transfers come back over the bus), then
    // the stream goes.
    void release()
    {
        if (stream_ != nullptr) {
            device_->startBus();
            for (auto& listener : listeners_) {
                if (listener->self != nullptr) {
                    stream_->StopClient(listener->self->pvRegistration);
                    stream_->ReleaseClient(listener->self->pvRegistration);
                    stream_->UnregisterClient(listener->self->pvRegistration);
                }
            }
            device_->stopBus();
            stream_->Release();
            stream_ = nullptr;
        }
        listeners_.clear();
        device_.reset();
    }

    // Interface 1 plays 16-bit (alternate 1) and 24-bit (alternate 2) stereo; interface 2
    // records 16-bit stereo (alternate 1); both at 44.1, 48 and 96 kHz.
    template <typename Stream>
    Stream* make(bool capture, bool highSpeed, UCHAR interval = 1)
    {
        sim_.emplace(streaming_test::duplexDevice(highSpeed, interval));
        device_ = std::make_unique<FakeUsbDevice>(*sim_, highSpeed);
        return adopt(new (NonPagedPoolNx, 'UAC1') Stream(nullptr, capture ? 2 : 1), capture);
    }

    // Initialises a stream over device_ with the formats of the test device's interface.
    template <typename Stream>
    Stream* adopt(Stream* stream, bool capture)
    {
        stream->AddRef();
        EXPECT_EQ(stream->InitCyclicControl(capture, device_.get()), STATUS_SUCCESS);
        for (ULONG rate : {44100u, 48000u, 96000u}) {
            WAVEFORMATEXTENSIBLE f16 = pcmFormat(rate, 16);
            EXPECT_EQ(stream->AddFormat(&f16, 1), STATUS_SUCCESS);
            if (!capture) {
                WAVEFORMATEXTENSIBLE f24 = pcmFormat(rate, 24);
                EXPECT_EQ(stream->AddFormat(&f24, 2), STATUS_SUCCESS);
            }
        }
        stream_ = stream;
        return stream;
    }

    // Registers a client; returns its listener (client record in listener->self).
    Listener* client(ULONG key, WAVEFORMATEXTENSIBLE format, ULONG framesPerUrb, ULONG urbs,
                     NTSTATUS expected = STATUS_SUCCESS)
    {
        listeners_.push_back(std::make_unique<Listener>());
        Listener* listener = listeners_.back().get();
        PStreamClient record = nullptr;
        EXPECT_EQ(stream_->RegisterClient(key, &format, framesPerUrb, urbs, Listener::callback, listener, &record),
                  expected);
        listener->self = record;
        return listener;
    }
    static PVOID id(Listener* listener) { return listener->self->pvRegistration; }

    std::optional<sim::UsbDevice> sim_;
    std::unique_ptr<FakeUsbDevice> device_;
    CUSBStream* stream_ = nullptr;
    std::vector<std::unique_ptr<Listener>> listeners_;
};

} // namespace usbstream_test
