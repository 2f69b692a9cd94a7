// Sound input through WASAPI in shared mode: the default capture endpoint of the console role,
// captured in its mix format (whatever sample type the system mixes in), with the samples handed
// to the data callback on a capture thread of ours, woken by the audio engine's event.

#include <initguid.h>  // first: defines the GUIDs and property keys that the headers below declare

#include <windows.h>

#include <audioclient.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <mmreg.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_input.h"
#include "platform/thread.h"
#include "platform/windows/wide_text.h"

namespace vidlark::platform {

namespace {

// The sub-formats of WAVEFORMATEXTENSIBLE: the format tag in the first field, then the fixed tail
// that every WAVE sub-format GUID shares.
constexpr GUID kSubFormatPcm = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID kSubFormatFloat = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The engine hands over a packet about every 10 ms and drops what no longer fits its buffer. With
// room for two packets, a capture thread that was late once (a busy machine, a slow write in the
// data callback) lost sound; 200 ms ride out any such delay.
constexpr REFERENCE_TIME kBufferDuration = 2000000;  // 200 ms in 100 ns units
// The thread also looks this often, so a packet whose event was coalesced or missed still goes out
// long before the buffer fills.
constexpr DWORD kPollInterval = 10;  // ms
// Silence handed over at a time when a gap is filled, so a long gap needs no buffer of its size.
constexpr UINT64 kSilenceChunkFrames = 4800;

std::string hr_text(HRESULT hr) {
  std::string text = win::error_text(static_cast<DWORD>(hr));
  if (text.rfind("error ", 0) == 0)
    return fmt::format("HRESULT 0x{:08x}", static_cast<uint32_t>(hr));
  return text;
}

// COM for the calling thread, for the duration of one call. A thread that already chose another
// apartment keeps it; the multithreaded one is asked for because nothing here pumps messages.
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned_ = SUCCEEDED(hr);
  }
  ~ComScope() {
    if (owned_) ::CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool owned_ = false;
};

template <typename T>
class Com {
 public:
  Com() = default;
  ~Com() { reset(); }
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  Com(Com&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

struct CoFree {
  void operator()(void* p) const { ::CoTaskMemFree(p); }
};
using MixFormat = std::unique_ptr<WAVEFORMATEX, CoFree>;

// The sample format of a mix format, when it is one the program can name.
std::optional<SampleFormat> sample_format_of(const WAVEFORMATEX& wf) {
  WORD tag = wf.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE && wf.cbSize >= 22) {
    const auto& ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(wf);
    if (IsEqualGUID(ext.SubFormat, kSubFormatFloat)) {
      tag = WAVE_FORMAT_IEEE_FLOAT;
    } else if (IsEqualGUID(ext.SubFormat, kSubFormatPcm)) {
      tag = WAVE_FORMAT_PCM;
    } else {
      return std::nullopt;
    }
  }
  if (tag == WAVE_FORMAT_IEEE_FLOAT) {
    if (wf.wBitsPerSample == 32) return SampleFormat::F32;
    if (wf.wBitsPerSample == 64) return SampleFormat::F64;
    return std::nullopt;
  }
  if (tag == WAVE_FORMAT_PCM) {
    // WAVE PCM of 8 bits is unsigned, wider samples are signed; 24-bit samples in 32-bit
    // containers are 32-bit signed to whoever reads them.
    switch (wf.wBitsPerSample) {
      case 8:
        return SampleFormat::U8;
      case 16:
        return SampleFormat::I16;
      case 32:
        return SampleFormat::I32;
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<InputConfig> config_of(const WAVEFORMATEX& wf) {
  auto format = sample_format_of(wf);
  if (!format || wf.nChannels == 0 || wf.nSamplesPerSec == 0) return std::nullopt;
  return InputConfig{wf.nChannels, static_cast<uint32_t>(wf.nSamplesPerSec), *format};
}

Result<Com<IMMDeviceEnumerator>> make_enumerator() {
  Com<IMMDeviceEnumerator> enumerator;
  const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                        __uuidof(IMMDeviceEnumerator), enumerator.put_void());
  if (FAILED(hr)) return make_error(fmt::format("MMDeviceEnumerator: {}", hr_text(hr)));
  return enumerator;
}

Result<MixFormat> mix_format_of(IMMDevice* device) {
  Com<IAudioClient> client;
  HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return make_error(fmt::format("IAudioClient: {}", hr_text(hr)));
  WAVEFORMATEX* raw = nullptr;
  hr = client->GetMixFormat(&raw);
  if (FAILED(hr) || !raw) return make_error(fmt::format("GetMixFormat: {}", hr_text(hr)));
  return MixFormat(raw);
}

Result<InputConfig> input_config_of(IMMDevice* device) {
  auto mix = mix_format_of(device);
  if (!mix) return Error{mix.error()};
  auto config = config_of(**mix);
  if (!config)
    return make_error(fmt::format("不支持的混音格式 (标记 0x{:04x}, {} 位)", (*mix)->wFormatTag,
                                  (*mix)->wBitsPerSample));
  return *config;
}

std::optional<std::string> friendly_name_of(IMMDevice* device) {
  Com<IPropertyStore> store;
  if (FAILED(device->OpenPropertyStore(STGM_READ, store.put()))) return std::nullopt;
  PROPVARIANT value;
  ::PropVariantInit(&value);
  std::optional<std::string> name;
  if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR &&
      value.pwszVal)
    name = win::narrow(value.pwszVal);
  ::PropVariantClear(&value);
  return name;
}

Result<Com<IMMDevice>> device_by_id(const std::string& id) {
  auto enumerator = make_enumerator();
  if (!enumerator) return Error{enumerator.error()};
  Com<IMMDevice> device;
  const HRESULT hr = (*enumerator)->GetDevice(win::widen(id).c_str(), device.put());
  if (FAILED(hr)) return make_error(fmt::format("IMMDevice: {}", hr_text(hr)));
  return device;
}

struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) ::CloseHandle(h);
  }
};

// One capture stream. Its thread owns every COM object of the stream; the public calls only
// hand it orders and wait for the answers.
class WasapiStream final : public AudioStream {
 public:
  WasapiStream(std::string device_id, InputConfig config, AudioDataCallback on_data,
               AudioErrorCallback on_error)
      : device_id_(std::move(device_id)),
        config_(config),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    samples_ready_.h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    wake_.h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }

  ~WasapiStream() override {
    stop_.store(true);
    if (wake_.h) ::SetEvent(wake_.h);
    if (thread_.joinable()) thread_.join();
  }

  Result<void> open() {
    if (!samples_ready_.h || !wake_.h) return make_error(win::last_error_text());
    std::future<Result<void>> opened = opened_.get_future();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return make_error(e.code().message());
    }
    return opened.get();
  }

  Result<void> start() override {
    std::future<Result<void>> started = started_.get_future();
    start_requested_.store(true);
    ::SetEvent(wake_.h);
    return started.get();
  }

 private:
  void run() {
    set_current_thread_name("vidlark-wasapi");
    ComScope com;
    Com<IAudioClient> client;
    Com<IAudioCaptureClient> capture;
    UINT32 block = 0;
    {
      Result<void> result = prepare(client, capture, block);
      const bool ok = result.ok();
      opened_.set_value(std::move(result));
      if (!ok) return;
    }
    // Until start() or the release: nothing is captured yet.
    while (!start_requested_.load() && !stop_.load()) ::WaitForSingleObject(wake_.h, INFINITE);
    if (stop_.load()) {
      if (start_requested_.load()) started_.set_value(make_error("stream released"));
      return;
    }
    const HRESULT started = client->Start();
    if (FAILED(started)) {
      started_.set_value(make_error(fmt::format("IAudioClient::Start: {}", hr_text(started))));
      return;
    }
    started_.set_value(Result<void>());

    HANDLE waits[2] = {samples_ready_.h, wake_.h};
    // A drain after the stop too: what was captured up to then belongs to the recording.
    bool ok = true;
    while (ok && !stop_.load()) {
      ::WaitForMultipleObjects(2, waits, FALSE, kPollInterval);
      ok = drain(capture.get(), block);
    }
    client->Stop();
  }

  Result<void> prepare(Com<IAudioClient>& client, Com<IAudioCaptureClient>& capture,
                       UINT32& block) {
    auto device = device_by_id(device_id_);
    if (!device) return Error{device.error()};
    HRESULT hr =
        (*device)->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
    if (FAILED(hr)) return make_error(fmt::format("IAudioClient: {}", hr_text(hr)));
    WAVEFORMATEX* raw = nullptr;
    hr = client->GetMixFormat(&raw);
    if (FAILED(hr) || !raw) return make_error(fmt::format("GetMixFormat: {}", hr_text(hr)));
    MixFormat mix(raw);
    // Shared mode takes only the mix format; a configuration read earlier must still be it.
    auto now = config_of(*mix);
    if (!now || now->channels != config_.channels || now->sample_rate != config_.sample_rate ||
        now->format != config_.format)
      return make_error("设备格式已改变");
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                            kBufferDuration, 0, mix.get(), nullptr);
    if (FAILED(hr)) return make_error(fmt::format("IAudioClient::Initialize: {}", hr_text(hr)));
    hr = client->SetEventHandle(samples_ready_.h);
    if (FAILED(hr)) return make_error(fmt::format("SetEventHandle: {}", hr_text(hr)));
    hr = client->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
    if (FAILED(hr)) return make_error(fmt::format("IAudioCaptureClient: {}", hr_text(hr)));
    block = mix->nBlockAlign;
    return {};
  }

  // Hands every packet waiting in the engine's buffer to the data callback. False when the
  // stream broke (the device went away); the error callback has been told.
  bool drain(IAudioCaptureClient* capture, UINT32 block) {
    while (true) {
      UINT32 packet = 0;
      HRESULT hr = capture->GetNextPacketSize(&packet);
      if (FAILED(hr)) return fail(hr);
      if (packet == 0) return true;
      BYTE* data = nullptr;
      UINT32 frames = 0;
      DWORD flags = 0;
      UINT64 position = 0;
      hr = capture->GetBuffer(&data, &frames, &flags, &position, nullptr);
      if (FAILED(hr)) return fail(hr);
      // Sound the engine lost (a discontinuity: its buffer overflowed) still took its time, and
      // the picture went on meanwhile: silence of the same length keeps what follows in step.
      // The position counts frames since the start, so the gap is where it jumps ahead.
      if (next_position_ && position > *next_position_) silence(position - *next_position_, block);
      next_position_ = position + frames;
      if (frames > 0) {
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) {
          // The engine does not fill silent packets; their time still has to be in the file.
          silence(frames, block);
        } else {
          on_data_(data, size_t{frames} * block);
        }
      }
      hr = capture->ReleaseBuffer(frames);
      if (FAILED(hr)) return fail(hr);
    }
  }

  void silence(UINT64 frames, UINT32 block) {
    // 8-bit PCM is unsigned: its silence is the middle value.
    const uint8_t zero = config_.format == SampleFormat::U8 ? 0x80 : 0;
    const UINT64 chunk = std::min(frames, kSilenceChunkFrames);
    if (silence_.size() < chunk * block || (!silence_.empty() && silence_[0] != zero))
      silence_.assign(chunk * block, zero);
    while (frames > 0) {
      const UINT64 n = std::min(frames, kSilenceChunkFrames);
      on_data_(silence_.data(), n * block);
      frames -= n;
    }
  }

  bool fail(HRESULT hr) {
    if (on_error_) on_error_(hr_text(hr));
    return false;
  }

  std::string device_id_;
  InputConfig config_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  Handle samples_ready_;
  Handle wake_;
  std::optional<UINT64> next_position_;  // of the frame after the last packet; capture thread only
  std::vector<uint8_t> silence_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> start_requested_{false};
  std::promise<Result<void>> opened_;
  std::promise<Result<void>> started_;
  std::thread thread_;
};

class WasapiAudio final : public AudioSystem {
 public:
  std::optional<InputDevice> default_input() override {
    ComScope com;
    auto enumerator = make_enumerator();
    if (!enumerator) return std::nullopt;
    Com<IMMDevice> device;
    if (FAILED((*enumerator)->GetDefaultAudioEndpoint(eCapture, eConsole, device.put())))
      return std::nullopt;
    wchar_t* id = nullptr;
    if (FAILED(device->GetId(&id)) || !id) return std::nullopt;
    InputDevice result{win::narrow(id)};
    ::CoTaskMemFree(id);
    return result;
  }

  Result<InputConfig> default_input_config(const InputDevice& device) override {
    ComScope com;
    auto found = device_by_id(device.id);
    if (!found) return Error{found.error()};
    return input_config_of(found->get());
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const InputDevice& device,
                                                          const InputConfig& config,
                                                          AudioDataCallback on_data,
                                                          AudioErrorCallback on_error) override {
    auto stream =
        std::make_unique<WasapiStream>(device.id, config, std::move(on_data), std::move(on_error));
    if (auto opened = stream->open(); !opened) return Error{opened.error()};
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  Result<std::vector<Endpoint>> endpoints() override {
    ComScope com;
    auto enumerator = make_enumerator();
    if (!enumerator) return Error{enumerator.error()};
    Com<IMMDeviceCollection> collection;
    HRESULT hr = (*enumerator)->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, collection.put());
    if (FAILED(hr)) return make_error(fmt::format("EnumAudioEndpoints: {}", hr_text(hr)));
    UINT count = 0;
    hr = collection->GetCount(&count);
    if (FAILED(hr)) return make_error(fmt::format("IMMDeviceCollection: {}", hr_text(hr)));

    std::vector<Endpoint> list;
    for (UINT i = 0; i < count; ++i) {
      Endpoint e;
      Com<IMMDevice> device;
      // An endpoint that went away between the count and now is no input of ours.
      if (SUCCEEDED(collection->Item(i, device.put()))) {
        Com<IMMEndpoint> endpoint;
        EDataFlow flow = eRender;
        if (SUCCEEDED(device->QueryInterface(__uuidof(IMMEndpoint), endpoint.put_void())) &&
            SUCCEEDED(endpoint->GetDataFlow(&flow)) && flow == eCapture) {
          auto config = input_config_of(device.get());
          e.is_input = config.ok();
          if (e.is_input) {
            e.name = friendly_name_of(device.get());
            e.config = *config;
          }
        }
      }
      list.push_back(std::move(e));
    }
    return list;
  }
};

}  // namespace

std::shared_ptr<AudioSystem> make_system_audio() {
  return std::make_shared<WasapiAudio>();
}

}  // namespace vidlark::platform
