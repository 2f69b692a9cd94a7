// Sound input through PulseAudio's asynchronous API. Every call connects afresh (the daemon may
// have restarted since the last one) and every wait for the daemon has its own deadline: a hung
// daemon sends no callback at all, and nothing here may hang the recorder.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_input.h"

namespace vidlark::platform {

namespace {

// The limit applies to one wait, not to a whole call. default_input() waits for the connection,
// the server info and the source info in turn, so a daemon that stalls late can hold it for up to
// about 9 seconds.
constexpr auto kTimeout = std::chrono::seconds(3);
constexpr uint32_t kFragmentMs = 20;

// The result names the format the stream will be opened with, not the bytes the source holds.
// S16BE, for example, becomes I16, which pulse_format_of() turns into PA_SAMPLE_S16NE, and the
// daemon converts. A format without a match gives nullopt, and config_of() passes that on.
std::optional<SampleFormat> sample_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    // Companded 8-bit audio decodes to 16 bits; the stream is then opened as 16-bit and the
    // daemon expands it.
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    // The daemon widens 24-bit samples to 32 bits (the low byte zero) and swaps the byte order
    // where needed; the stream is opened as native 32-bit.
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::I32;
    default:
      return std::nullopt;
  }
}

// The native-endian format a stream of this format is opened with.
std::optional<pa_sample_format_t> pulse_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8:
      return PA_SAMPLE_U8;
    case SampleFormat::I16:
      return PA_SAMPLE_S16NE;
    case SampleFormat::I32:
      return PA_SAMPLE_S32NE;
    case SampleFormat::F32:
      return PA_SAMPLE_FLOAT32NE;
    default:
      return std::nullopt;
  }
}

// A zero channel count or rate counts as no config, just like an unmapped format. endpoints()
// still lists such a device with an empty config, while default_input_config() turns it into an
// error.
std::optional<InputConfig> config_of(const pa_sample_spec& spec) {
  std::optional<SampleFormat> format = sample_format_of(spec.format);
  if (!format || spec.channels == 0 || spec.rate == 0) return std::nullopt;
  return InputConfig{spec.channels, spec.rate, *format};
}

// Copied out of pa_source_info, because the library's structure and its strings are valid only
// while the callback runs.
struct SourceInfo {
  std::string name;
  pa_sample_spec spec{};
  pa_channel_map map{};
};

// One threaded mainloop with a connected context. Methods whose name ends in `_locked` expect the
// mainloop lock to be held by the caller.
class Connection {
 public:
  // An early return at any step is cleaned up by the destructor, which copes with a null loop or
  // context and with a loop that never started.
  static Result<std::unique_ptr<Connection>> open() {
    std::unique_ptr<Connection> c(new Connection);
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return make_error("cannot create the PulseAudio main loop");
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), "vidlark");
    if (!c->context_) return make_error("cannot create a PulseAudio context");
    // No lock is needed up to the start of the loop, as no other thread touches the context yet.
    // With the callback set before connecting, no state change is missed.
    pa_context_set_state_callback(c->context_, &Connection::on_context_state, c.get());
    // With NOAUTOSPAWN a missing daemon is an error here; the client library does not launch one.
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return make_error(pa_strerror(pa_context_errno(c->context_)));
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) {
      return make_error("cannot start the PulseAudio main loop");
    }
    c->running_ = true;
    // Declared after `c`, so on an error return the lock is released before the destructor stops
    // the loop.
    Lock lock(*c);
    // A failed context also ends this wait, so `settled` means only that the state is final. The
    // check for READY below tells success from refusal.
    const bool settled = c->wait_locked([&] {
      const pa_context_state_t s = pa_context_get_state(c->context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return make_error("timeout connecting to the PulseAudio server");
    if (pa_context_get_state(c->context_) != PA_CONTEXT_READY) {
      return make_error(pa_strerror(pa_context_errno(c->context_)));
    }
    return c;
  }

  // The caller must not hold the lock or be on the loop's thread. The context is taken down under
  // the lock, but the lock is released before the stop: stopping joins the loop thread, which
  // needs that lock to finish.
  ~Connection() {
    if (running_) pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (running_) {
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Scoped hold on the mainloop lock. It has to end before its Connection is destroyed, hence its
  // declaration after the owning pointer in the methods below.
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    // Kept as the loop itself, not the Connection, so that unlocking does not depend on the
    // unique_ptr that open() moves into its result.
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() { return context_; }
  pa_threaded_mainloop* loop() { return loop_; }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Waits until `done()` holds, the context breaks, or the deadline passes. True when done.
  bool wait_locked(const std::function<bool()>& done) {
    // Lives on this stack frame and is written by the timer callback, so the event has to be freed
    // before the function returns.
    struct Timer {
      Connection* self;
      bool fired = false;
    } timer{this};
    pa_time_event* event = pa_context_rttime_new(
        context_,
        pa_rtclock_now() +
            static_cast<pa_usec_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(kTimeout).count()),
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
          auto* t = static_cast<Timer*>(userdata);
          t->fired = true;
          t->self->signal();
        },
        &timer);
    // Waiting releases the lock while asleep and takes it again on waking. One signal serves state
    // changes, finished operations and the timer alike, so a wake-up proves nothing and the
    // conditions are tested again.
    while (!done() && !timer.fired && context_good_or_connecting()) {
      pa_threaded_mainloop_wait(loop_);
    }
    if (event) pa_threaded_mainloop_get_api(loop_)->time_free(event);
    // Asked once more instead of returning "not timed out": an answer that arrives together with
    // the deadline still counts as success.
    return done();
  }

  // Runs an operation to its end. False on timeout or a broken context; the operation's callback
  // will not run after this returns.
  bool run_locked(pa_operation* op, const std::function<bool()>& done) {
    if (!op) return false;
    const bool ok = wait_locked(done);
    // The callback writes to a Query on the caller's stack. Without the cancel, a late answer
    // would write there after the caller has returned; dropping the reference alone does not stop
    // it.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

  std::string error_text() { return pa_strerror(pa_context_errno(context_)); }

  // Success with an empty string means that the server named no default source; default_input()
  // treats that as no device.
  Result<std::string> default_source_name_locked() {
    // The callback is a plain C function pointer and cannot capture, so what it needs and what it
    // yields travel through this structure as userdata.
    struct Query {
      Connection* self = nullptr;
      bool done = false;
      std::string name;
    } q;
    q.self = this;
    pa_operation* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (info && info->default_source_name) q->name = info->default_source_name;
          q->done = true;
          q->self->signal();
        },
        &q);
    if (!run_locked(op, [&] { return q.done; })) return make_error(failure_text());
    return q.name;
  }

  // A known name brings one callback with the entry and eol 0, then one with a null entry and a
  // positive eol. An error brings a negative eol. Both nonzero values finish the query, and
  // `found` then tells a missing source from an answered one.
  Result<SourceInfo> source_info_locked(const std::string& name) {
    struct Query {
      Connection* self = nullptr;
      bool done = false;
      bool found = false;
      SourceInfo info;
    } q;
    q.self = this;
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          if (info) {
            q->found = true;
            q->info =
                SourceInfo{info->name ? info->name : "", info->sample_spec, info->channel_map};
          }
          if (eol != 0) {
            q->done = true;
            q->self->signal();
          }
        },
        &q);
    if (!run_locked(op, [&] { return q.done; })) return make_error(failure_text());
    if (!q.found) return make_error(fmt::format("no such audio source: {}", name));
    return q.info;
  }

  // The error text after a failed wait: the context's own error when it broke, else a timeout.
  std::string failure_text() {
    if (!context_good_or_connecting()) return error_text();
    return "timeout waiting for the PulseAudio server";
  }

  bool context_good_or_connecting() { return PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)); }

 private:
  Connection() = default;

  // Only wakes the waiter, which reads the new state itself. PulseStream::connect() later replaces
  // this callback with its own.
  static void on_context_state(pa_context*, void* userdata) {
    static_cast<Connection*>(userdata)->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  // True once the loop thread exists; only then may the destructor lock and stop the loop.
  bool running_ = false;
};

// A record stream that owns its connection: connect() prepares it, start() lets the data flow, the
// destructor ends both. on_data_ and on_error_ run on the mainloop thread with its lock held, so
// they must not call start() or destroy the stream, which would lock or join from that very
// thread.
class PulseStream final : public AudioStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, AudioDataCallback on_data,
              AudioErrorCallback on_error)
      : connection_(std::move(connection)),
        on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {}

  // Connects the record stream corked, so that nothing arrives before start().
  Result<void> connect(const std::string& source, const InputConfig& config,
                       const SourceInfo& source_info) {
    std::optional<pa_sample_format_t> format = pulse_format_of(config.format);
    if (!format) {
      return make_error(
          fmt::format("PulseAudio cannot record {}", sample_format_name(config.format)));
    }
    pa_sample_spec spec{*format, config.sample_rate, static_cast<uint8_t>(config.channels)};
    // The cast above would wrap a count such as 257 to 1, which looks valid, so the limit is
    // tested on config.channels itself.
    if (config.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&spec)) {
      return make_error("invalid sample specification");
    }
    // The source's own channel map keeps the daemon from remixing (say, 5.1 into another layout).
    pa_channel_map map;
    // The map must have as many channels as the spec or the stream cannot be created. For other
    // counts a default layout is used, filled up with auxiliary channels where no standard layout
    // exists.
    if (source_info.map.channels == spec.channels) {
      map = source_info.map;
    } else {
      pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }

    Connection::Lock lock(*connection_);
    stream_ = pa_stream_new(connection_->context(), "vidlark recording", &spec, &map);
    if (!stream_) return make_error(connection_->error_text());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // Takes the place of the connection's own callback. It has to go on signalling, or
    // wait_locked() would sleep through a lost context until the deadline.
    pa_context_set_state_callback(connection_->context(), &PulseStream::on_context_state, this);

    pa_buffer_attr attr;
    std::memset(&attr, 0xFF, sizeof attr);  // (uint32_t)-1 everywhere: the daemon's choice
    // Sets how much audio arrives at a time. At 48000 Hz with two F32 channels, 20 ms are 960
    // frames of 8 bytes, so 7680 bytes. ADJUST_LATENCY asks the daemon to fit the source's latency
    // to this.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      return make_error(connection_->error_text());
    }
    const bool settled = connection_->wait_locked([&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return make_error(connection_->failure_text());
    if (pa_stream_get_state(stream_) != PA_STREAM_READY)
      return make_error(connection_->error_text());
    // From here on failures go to on_error_. Before this, connect() returns them itself, and the
    // callbacks stay quiet so that one failure is not told twice.
    ready_ = true;
    return {};
  }

  // Uncorks the stream and waits for the daemon to confirm. Data may reach on_data_ before this
  // returns, since the loop thread runs during the wait.
  Result<void> start() override {
    Connection::Lock lock(*connection_);
    if (!ready_ || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return make_error("the stream is not connected");
    }
    struct Query {
      Connection* connection;
      bool done = false;
      bool success = false;
    } q{connection_.get()};
    pa_operation* op = pa_stream_cork(
        stream_, 0,
        [](pa_stream*, int success, void* userdata) {
          auto* q = static_cast<Query*>(userdata);
          q->success = success != 0;
          q->done = true;
          q->connection->signal();
        },
        &q);
    if (!connection_->run_locked(op, [&] { return q.done; })) {
      return make_error(connection_->failure_text());
    }
    if (!q.success) return make_error(connection_->error_text());
    return {};
  }

  ~PulseStream() override {
    {
      // This scope must close before connection_.reset(): the Connection's destructor joins the
      // loop thread, which would never finish while this lock is held.
      Connection::Lock lock(*connection_);
      pa_context_set_state_callback(connection_->context(), nullptr, nullptr);
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
    }
    // Stops the main loop thread: after this no callback can run.
    connection_.reset();
    on_data_ = nullptr;
    on_error_ = nullptr;
  }

 private:
  // A lost connection can fail both the context and the stream, and each has a callback that ends
  // here; only the first report goes out.
  void report_error_locked(const std::string& text) {
    if (error_reported_) return;
    error_reported_ = true;
    if (on_error_) on_error_(text);
  }

  static void on_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->connection_->signal();
    if (self->ready_ && pa_stream_get_state(s) == PA_STREAM_FAILED) {
      self->report_error_locked(self->connection_->error_text());
    }
  }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->connection_->signal();
    if (self->ready_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->report_error_locked(pa_strerror(pa_context_errno(c)));
    }
  }

  // Empties the buffer in one go, since one notification may cover several fragments. The data
  // pointer is valid only until pa_stream_drop(), so on_data_ has to use or copy the bytes before
  // it returns. A hole is dropped too, or the next peek would return it again.
  static void on_read(pa_stream* s, size_t, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(s, &data, &bytes) < 0) {
        self->report_error_locked(self->connection_->error_text());
        return;
      }
      if (bytes == 0) return;  // nothing more buffered
      // A null pointer with a size is a hole in the recording: there is nothing to deliver.
      if (data && self->on_data_) self->on_data_(data, bytes);
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> connection_;
  AudioDataCallback on_data_;
  AudioErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool error_reported_ = false;
};

// Shared by both list requests in endpoints(): `found` grows across them, while `done` belongs to
// one request and is reset between them.
struct EndpointQuery {
  Connection* self = nullptr;
  bool done = false;
  std::vector<Endpoint> found;
};

// One callback for the source list and the sink list; sinks are outputs, and so are the sources
// that monitor them.
template <typename Info>
void collect_endpoint(pa_context*, const Info* info, int eol, void* userdata) {
  auto* q = static_cast<EndpointQuery*>(userdata);
  if (info) {
    Endpoint e;
    // Has to be `if constexpr`: pa_sink_info has no monitor_of_sink member, so a plain `if` would
    // not compile for sinks.
    if constexpr (std::is_same_v<Info, pa_source_info>) {
      // A monitor replays what an output plays: it is not a capture device.
      e.is_input = info->monitor_of_sink == PA_INVALID_INDEX;
    }
    if (info->description) e.name = info->description;
    e.config = config_of(info->sample_spec);
    q->found.push_back(std::move(e));
  }
  if (eol != 0) {
    q->done = true;
    q->self->signal();
  }
}

// Holds no state of its own; the stream it builds keeps the connection opened for it, and the
// other methods drop theirs on return.
class PulseAudioSystem final : public AudioSystem {
 public:
  // An unreachable daemon, a timeout and a missing default all come back as nullopt, so the caller
  // cannot tell them apart.
  std::optional<InputDevice> default_input() override {
    Result<std::unique_ptr<Connection>> c = Connection::open();
    if (!c) return std::nullopt;
    Connection::Lock lock(**c);
    Result<std::string> name = (*c)->default_source_name_locked();
    if (!name || name->empty()) return std::nullopt;
    // A default that names a source which no longer exists is no device either.
    if (!(*c)->source_info_locked(*name)) return std::nullopt;
    return InputDevice{*name};
  }

  Result<InputConfig> default_input_config(const InputDevice& device) override {
    Result<std::unique_ptr<Connection>> c = Connection::open();
    if (!c) return make_error(c.error());
    Connection::Lock lock(**c);
    Result<SourceInfo> info = (*c)->source_info_locked(device.id);
    if (!info) return make_error(info.error());
    std::optional<InputConfig> config = config_of(info->spec);
    if (!config) {
      return make_error(fmt::format("unknown sample format {}",
                                    pa_sample_format_to_string(info->spec.format)
                                        ? pa_sample_format_to_string(info->spec.format)
                                        : "?"));
    }
    return *config;
  }

  Result<std::unique_ptr<AudioStream>> build_input_stream(const InputDevice& device,
                                                          const InputConfig& config,
                                                          AudioDataCallback on_data,
                                                          AudioErrorCallback on_error) override {
    Result<std::unique_ptr<Connection>> c = Connection::open();
    if (!c) return make_error(c.error());
    // The lambda limits the lock to this query. It must be free again before the connection moves
    // into the stream, whose connect() and destructor lock for themselves.
    Result<SourceInfo> info = [&] {
      Connection::Lock lock(**c);
      return (*c)->source_info_locked(device.id);
    }();
    if (!info) return make_error(info.error());
    auto stream =
        std::make_unique<PulseStream>(std::move(*c), std::move(on_data), std::move(on_error));
    // On failure the stream is destroyed here, which also releases a half-made pa_stream and the
    // connection.
    if (Result<void> connected = stream->connect(device.id, config, *info); !connected) {
      return make_error(connected.error());
    }
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

  Result<std::vector<Endpoint>> endpoints() override {
    Result<std::unique_ptr<Connection>> c = Connection::open();
    if (!c) return make_error(c.error());
    Connection& conn = **c;
    Connection::Lock lock(conn);

    // Sources first, then sinks: the order the system lists them in.
    EndpointQuery query;
    query.self = &conn;
    pa_operation* op =
        pa_context_get_source_info_list(conn.context(), collect_endpoint<pa_source_info>, &query);
    if (!conn.run_locked(op, [&] { return query.done; })) return make_error(conn.failure_text());
    // Left true, it would end the second wait at once, and the sink callback could then write to a
    // query that is gone.
    query.done = false;
    op = pa_context_get_sink_info_list(conn.context(), collect_endpoint<pa_sink_info>, &query);
    if (!conn.run_locked(op, [&] { return query.done; })) return make_error(conn.failure_text());
    return std::move(query.found);
  }
};

}  // namespace

// Contacts no daemon, so it succeeds without one; connection errors show up in the later calls.
std::shared_ptr<AudioSystem> make_system_audio() {
  return std::make_shared<PulseAudioSystem>();
}

}  // namespace vidlark::platform
