// The sound server through the PulseAudio client library (which also serves
// PipeWire through pipewire-pulse), loaded at the first connection (see
// pulse_library.hpp). One threaded main loop and one context per
// server address; listings and capture streams borrow that connection and keep
// it alive while they use it, so a thread left to end by itself never finds it
// gone. A context that has failed (the server went away) is replaced by a new
// one at the next use.
//
// Every wait on the server runs under the main loop's lock with a deadline:
// a timer on the main loop wakes the waiter, and an operation still pending
// at the deadline is cancelled, so its callback never runs into a waiter that
// has left.

#include "platform/audio_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <pulse/pulseaudio.h>

#include "base/utf8_lossy.hpp"
#include "platform/linux/pulse_library.hpp"

namespace tessavon::platform {

bool is_no_answer(const std::string& error) {
  return error == kServerNoAnswer;
}

bool is_no_server(const std::string& error) {
  return error.compare(0, kNoServer.size(), kNoServer) == 0;
}

namespace {

// The client library's functions. Only reached once a connection has been
// opened, which loads the library or fails.
const PulseLibrary& pulse() {
  return *pulse_library();
}

std::string error_text(int code) {
  if (code == PA_OK) return "the sound server ended the stream";
  return pulse().pa_strerror(code);
}

std::string no_server_text(int code) {
  return fmt::format("{} ({})", kNoServer, error_text(code));
}

// One threaded main loop and its context.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ~Connection() {
    if (loop_ == nullptr) return;
    pulse().pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
      pulse().pa_context_set_state_callback(context_, nullptr, nullptr);
      pulse().pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pulse().pa_context_disconnect(context_);
      pulse().pa_context_unref(context_);
    }
    pulse().pa_threaded_mainloop_unlock(loop_);
    pulse().pa_threaded_mainloop_stop(loop_);
    pulse().pa_threaded_mainloop_free(loop_);
  }

  // Starts connecting to `address` ("" for the environment's server).
  Status open(const std::string& address) {
    if (const auto& library = pulse_library(); !library) {
      return internal(fmt::format("{} ({})", kNoServer, library.error()));
    }
    loop_ = pulse().pa_threaded_mainloop_new();
    if (loop_ == nullptr) return internal("the sound server's main loop could not be made");
    pa_proplist* props = pulse().pa_proplist_new();
    pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tessavon");
    pulse().pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "tessavon");
    context_ = pulse().pa_context_new_with_proplist(pulse().pa_threaded_mainloop_get_api(loop_),
                                                    "Tessavon", props);
    pulse().pa_proplist_free(props);
    if (context_ == nullptr) return internal("the sound server's context could not be made");
    pulse().pa_context_set_state_callback(
        context_,
        [](pa_context*, void* loop) {
          pulse().pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        loop_);
    if (pulse().pa_context_connect(context_, address.empty() ? nullptr : address.c_str(),
                                   PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return internal(no_server_text(pulse().pa_context_errno(context_)));
    }
    if (pulse().pa_threaded_mainloop_start(loop_) < 0) {
      return internal("the sound server's main loop could not start");
    }
    return {};
  }

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }

  // Called with the lock held.
  bool dead() const { return !PA_CONTEXT_IS_GOOD(pulse().pa_context_get_state(context_)); }

  // Waits, with the lock held, until `done()` or `deadline`; whether done.
  template <class Done>
  bool wait(Deadline deadline, Done done) {
    if (done()) return true;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    struct Alarm {
      pa_threaded_mainloop* loop;
      bool rang = false;
    } alarm{loop_};
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count() + 1;
    pa_time_event* timer = pulse().pa_context_rttime_new(
        context_, pulse().pa_rtclock_now() + static_cast<pa_usec_t>(usec),
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* data) {
          auto* a = static_cast<Alarm*>(data);
          a->rang = true;
          pulse().pa_threaded_mainloop_signal(a->loop, 0);
        },
        &alarm);
    if (timer == nullptr) return done();
    while (!done() && !alarm.rang) pulse().pa_threaded_mainloop_wait(loop_);
    pulse().pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
  }

  // Waits, with the lock held, until the context is ready.
  Status wait_ready(Deadline deadline) {
    auto state = [&] { return pulse().pa_context_get_state(context_); };
    bool settled =
        wait(deadline, [&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); });
    if (!settled) return internal(std::string(kServerNoAnswer));
    if (state() != PA_CONTEXT_READY)
      return internal(no_server_text(pulse().pa_context_errno(context_)));
    return {};
  }

  // A failure's text, with the lock held: the lost server, when the context
  // has died, else the server's reason.
  std::string failure_text(int code) const {
    return dead() ? no_server_text(code) : error_text(code);
  }

  // The microphone's holders as last listed, kept while the server reports
  // no change to its sources and recording streams; all under the lock.
  struct HolderWatch {
    bool subscribed = false;  // the server tells each change
    bool changed = true;      // a change since the last listing
    std::optional<std::vector<RecordingClient>> holders;
  };
  HolderWatch& holder_watch() { return holder_watch_; }

  // Asks the server, with the lock held, to tell each change of its sources
  // and recording streams; false when it did not agree by `deadline`.
  bool watch_recordings(Deadline deadline) {
    if (holder_watch_.subscribed) return true;
    pulse().pa_context_set_subscribe_callback(
        context_,
        [](pa_context*, pa_subscription_event_type_t, std::uint32_t, void* self) {
          static_cast<Connection*>(self)->holder_watch_.changed = true;
        },
        this);
    struct Agreed {
      pa_threaded_mainloop* loop;
      bool done = false;
      bool ok = false;
    } agreed{loop_};
    pa_operation* op = pulse().pa_context_subscribe(
        context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT),
        [](pa_context*, int success, void* data) {
          auto* a = static_cast<Agreed*>(data);
          a->ok = success != 0;
          a->done = true;
          pulse().pa_threaded_mainloop_signal(a->loop, 0);
        },
        &agreed);
    if (op == nullptr) return false;
    const bool done = wait(deadline, [&] { return agreed.done; });
    if (!done) pulse().pa_operation_cancel(op);
    pulse().pa_operation_unref(op);
    holder_watch_.subscribed = done && agreed.ok;
    return holder_watch_.subscribed;
  }

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  HolderWatch holder_watch_;
};

class Locked {
 public:
  explicit Locked(const Connection& c) : loop_(c.loop()) {
    pulse().pa_threaded_mainloop_lock(loop_);
  }
  ~Locked() { pulse().pa_threaded_mainloop_unlock(loop_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// Runs one introspection operation and waits for it; `Reply` gathers what its
// callback reports (`done` and `error` set by the callback).
template <class Reply>
Status run_operation(Connection& c, Deadline deadline, Reply& reply, pa_operation* op) {
  if (op == nullptr) return internal(c.failure_text(pulse().pa_context_errno(c.context())));
  bool done = c.wait(deadline, [&] { return reply.done; });
  if (!done) pulse().pa_operation_cancel(op);  // its callback will not run into `reply` any more
  pulse().pa_operation_unref(op);
  if (!done) return internal(std::string(kServerNoAnswer));
  return {};
}

std::string printed_layout(const pa_channel_map& map) {
  char text[PA_CHANNEL_MAP_SNPRINT_MAX];
  pulse().pa_channel_map_snprint(text, sizeof text, &map);
  return text;
}

std::string readable(const char* text) {
  if (text == nullptr || pulse().pa_utf8_valid(text) == nullptr) return {};
  return text;
}

SoundInput input_of(const pa_source_info& info) {
  return SoundInput{info.name ? info.name : "", readable(info.description), info.sample_spec.rate,
                    static_cast<std::uint16_t>(info.sample_spec.channels),
                    printed_layout(info.channel_map)};
}

struct SourceReply {
  explicit SourceReply(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool done = false;
  int error = PA_OK;
  std::vector<SoundInput> inputs;  // only those that are not monitors
};

void on_source_info(pa_context* c, const pa_source_info* info, int eol, void* data) {
  auto* r = static_cast<SourceReply*>(data);
  if (eol < 0) {
    r->error = pulse().pa_context_errno(c);
    r->done = true;
  } else if (eol > 0) {
    r->done = true;
  } else if (info->monitor_of_sink == PA_INVALID_INDEX) {
    r->inputs.push_back(input_of(*info));
  }
  pulse().pa_threaded_mainloop_signal(r->loop, 0);
}

struct ServerReply {
  explicit ServerReply(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool done = false;
  std::string default_source;
  std::string default_sink;
};

struct SinkReply {
  explicit SinkReply(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool done = false;
  int error = PA_OK;
  std::optional<SoundMonitor> monitor;
};

// The indexes of the sources that are monitors of an output.
struct MonitorReply {
  explicit MonitorReply(pa_threaded_mainloop* l) : loop(l) {}
  pa_threaded_mainloop* loop;
  bool done = false;
  int error = PA_OK;
  std::set<std::uint32_t> monitors;
};

void on_monitor_info(pa_context* c, const pa_source_info* info, int eol, void* data) {
  auto* r = static_cast<MonitorReply*>(data);
  if (eol < 0) {
    r->error = pulse().pa_context_errno(c);
    r->done = true;
  } else if (eol > 0) {
    r->done = true;
  } else if (info->monitor_of_sink != PA_INVALID_INDEX) {
    r->monitors.insert(info->index);
  }
  pulse().pa_threaded_mainloop_signal(r->loop, 0);
}

struct Recording {
  RecordingClient client;
  std::uint32_t source = PA_INVALID_INDEX;
};

// The running recording streams of client programs other than this one.
struct RecordingReply {
  RecordingReply(pa_threaded_mainloop* l, std::uint32_t own) : loop(l), own_client(own) {}
  pa_threaded_mainloop* loop;
  std::uint32_t own_client;
  bool done = false;
  int error = PA_OK;
  std::vector<Recording> recordings;
};

std::optional<std::int32_t> process_id(const char* text) {
  if (text == nullptr) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long pid = std::stoll(text, &used);
    if (used != std::char_traits<char>::length(text) || pid <= 0 || pid > 0x7FFFFFFF) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(pid);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void on_recording_info(pa_context* c, const pa_source_output_info* info, int eol, void* data) {
  auto* r = static_cast<RecordingReply*>(data);
  if (eol < 0) {
    r->error = pulse().pa_context_errno(c);
    r->done = true;
  } else if (eol > 0) {
    r->done = true;
  } else if (!info->corked && info->client != PA_INVALID_INDEX && info->client != r->own_client) {
    // Streams without a client belong to the server's own modules (the
    // virtual microphone's remap stream).
    const char* binary =
        pulse().pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
    const char* name = pulse().pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_NAME);
    const char* shown = binary != nullptr && *binary != '\0' ? binary : name;
    Recording recording;
    recording.client.name = decode_utf8_lossy(shown != nullptr ? shown : "");
    recording.client.stream = info->index;
    recording.client.pid =
        process_id(pulse().pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID));
    recording.source = info->source;
    r->recordings.push_back(std::move(recording));
  }
  pulse().pa_threaded_mainloop_signal(r->loop, 0);
}

// ---- capture streams ------------------------------------------------------

class PulseCapture final : public CaptureStream {
 public:
  PulseCapture(std::shared_ptr<Connection> connection, pa_stream* stream, CaptureSink& sink,
               std::string device, bool stay_on_device, const pa_buffer_attr& attr)
      : connection_(std::move(connection)),
        stream_(stream),
        sink_(&sink),
        device_(std::move(device)),
        stay_on_device_(stay_on_device),
        attr_(attr) {
    pulse().pa_stream_set_state_callback(stream_, &PulseCapture::on_state, this);
    pulse().pa_stream_set_read_callback(stream_, &PulseCapture::on_read, this);
  }

  ~PulseCapture() override {
    Locked lock(*connection_);
    detach_callbacks();
    auto state = pulse().pa_stream_get_state(stream_);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY)
      pulse().pa_stream_disconnect(stream_);
    pulse().pa_stream_unref(stream_);
  }

  // Connects the stream and waits until it delivers or fails.
  Status start(Deadline deadline) override {
    Locked lock(*connection_);
    pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    if (stay_on_device_) flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_DONT_MOVE);
    if (pulse().pa_stream_connect_record(stream_, device_.c_str(), &attr_, flags) < 0) {
      return internal(connection_->failure_text(pulse().pa_context_errno(connection_->context())));
    }
    bool settled = connection_->wait(deadline, [&] {
      auto s = pulse().pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled) return internal(std::string(kServerNoAnswer));
    if (pulse().pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return internal(connection_->failure_text(pulse().pa_context_errno(connection_->context())));
    }
    running_ = true;
    return {};
  }

  std::string failure() const override {
    if (!failed_.load()) return {};
    return server_lost_.load() ? no_server_text(error_.load()) : error_text(error_.load());
  }

  Status close(Deadline deadline) override {
    Locked lock(*connection_);
    detach_callbacks();
    pulse().pa_stream_set_state_callback(
        stream_,
        [](pa_stream*, void* loop) {
          pulse().pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
        },
        connection_->loop());
    auto state = pulse().pa_stream_get_state(stream_);
    if (state == PA_STREAM_CREATING || state == PA_STREAM_READY)
      pulse().pa_stream_disconnect(stream_);
    // The stream is gone once the server confirms it (or the connection dies).
    bool gone = connection_->wait(deadline, [&] {
      return !PA_STREAM_IS_GOOD(pulse().pa_stream_get_state(stream_)) || connection_->dead();
    });
    pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    if (!gone) return internal(std::string(kServerNoAnswer));
    return {};
  }

 private:
  void detach_callbacks() {
    running_ = false;
    pulse().pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pulse().pa_stream_set_read_callback(stream_, nullptr, nullptr);
  }

  // On the main loop's thread, with its lock held: no allocation, no log.
  static void on_read(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    while (pulse().pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      size_t size = 0;
      if (pulse().pa_stream_peek(s, &bytes, &size) < 0 || size == 0) return;
      // A hole (no data) is skipped.
      if (bytes != nullptr) self->sink_->on_samples(static_cast<const float*>(bytes), size / 4);
      pulse().pa_stream_drop(s);
    }
  }

  static void on_state(pa_stream* s, void* data) {
    auto* self = static_cast<PulseCapture*>(data);
    pulse().pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    if (!self->running_) return;
    auto state = pulse().pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      self->running_ = false;
      self->error_ = pulse().pa_context_errno(self->connection_->context());
      self->server_lost_ = self->connection_->dead();
      self->failed_ = true;
      self->sink_->on_failure();
    }
  }

  std::shared_ptr<Connection> connection_;
  pa_stream* stream_;
  CaptureSink* sink_;
  std::string device_;
  bool stay_on_device_;
  pa_buffer_attr attr_;
  bool running_ = false;  // under the main loop's lock
  std::atomic<int> error_{PA_OK};
  std::atomic<bool> server_lost_{false};  // the stream failed with its connection
  std::atomic<bool> failed_{false};
};

// ---- the server -------------------------------------------------------------

class PulseServer final : public AudioServer {
 public:
  explicit PulseServer(std::string address) : address_(std::move(address)) {}

  Result<std::vector<SoundInput>> inputs(Deadline deadline) override {
    auto c = ready(deadline);
    if (!c) return Error{c.error()};
    Connection& conn = **c;
    Locked lock(conn);
    SourceReply reply(conn.loop());
    auto status = run_operation(
        conn, deadline, reply,
        pulse().pa_context_get_source_info_list(conn.context(), on_source_info, &reply));
    if (!status) return Error{status.error()};
    if (reply.error != PA_OK) return internal(conn.failure_text(reply.error));
    return std::move(reply.inputs);
  }

  Result<std::optional<SoundInput>> default_input(Deadline deadline) override {
    auto c = ready(deadline);
    if (!c) return Error{c.error()};
    Connection& conn = **c;
    Locked lock(conn);
    auto names = server_defaults(conn, deadline);
    if (!names) return Error{names.error()};
    if (names->default_source.empty()) return std::optional<SoundInput>();
    SourceReply reply(conn.loop());
    auto status =
        run_operation(conn, deadline, reply,
                      pulse().pa_context_get_source_info_by_name(
                          conn.context(), names->default_source.c_str(), on_source_info, &reply));
    if (!status) return Error{status.error()};
    if (reply.error == PA_ERR_NOENTITY) return std::optional<SoundInput>();
    if (reply.error != PA_OK) return internal(conn.failure_text(reply.error));
    // A default source that is a monitor would record the call as the user.
    if (reply.inputs.empty()) return std::optional<SoundInput>();
    return std::optional<SoundInput>(std::move(reply.inputs.front()));
  }

  Result<std::optional<SoundMonitor>> default_monitor(Deadline deadline) override {
    auto c = ready(deadline);
    if (!c) return Error{c.error()};
    Connection& conn = **c;
    Locked lock(conn);
    auto names = server_defaults(conn, deadline);
    if (!names) return Error{names.error()};
    if (names->default_sink.empty()) return std::optional<SoundMonitor>();
    SinkReply reply(conn.loop());
    auto status = run_operation(
        conn, deadline, reply,
        pulse().pa_context_get_sink_info_by_name(
            conn.context(), names->default_sink.c_str(),
            [](pa_context* ctx, const pa_sink_info* info, int eol, void* data) {
              auto* r = static_cast<SinkReply*>(data);
              if (eol < 0) {
                r->error = pulse().pa_context_errno(ctx);
                r->done = true;
              } else if (eol > 0) {
                r->done = true;
              } else if (info->monitor_source_name != nullptr) {
                r->monitor = SoundMonitor{info->monitor_source_name, readable(info->description),
                                          static_cast<std::uint16_t>(info->sample_spec.channels)};
              }
              pulse().pa_threaded_mainloop_signal(r->loop, 0);
            },
            &reply));
    if (!status) return Error{status.error()};
    if (reply.error == PA_ERR_NOENTITY) return std::optional<SoundMonitor>();
    if (reply.error != PA_OK) return internal(conn.failure_text(reply.error));
    return std::move(reply.monitor);
  }

  // Asked every pass of the call watch: the server is asked again only after
  // it told a change of a source or a recording stream (a stream that starts,
  // ends, is corked or moves), so a pass at rest wakes no one. A server that
  // will not tell changes is asked each time.
  Result<std::vector<RecordingClient>> microphone_holders(Deadline deadline) override {
    auto c = ready(deadline);
    if (!c) return Error{c.error()};
    Connection& conn = **c;
    Locked lock(conn);
    Connection::HolderWatch& watch = conn.holder_watch();
    if (conn.watch_recordings(deadline) && !watch.changed && watch.holders) return *watch.holders;
    // A change told while the lists are read asks again next time.
    watch.changed = false;
    auto holders = list_holders(conn, deadline);
    if (holders) {
      watch.holders = *holders;
    } else {
      watch.changed = true;
    }
    return holders;
  }

  std::optional<std::vector<RecordingClient>> known_microphone_holders() override {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard guard(lock_);
      c = current_;
    }
    if (!c) return std::nullopt;
    Locked lock(*c);
    const Connection::HolderWatch& watch = c->holder_watch();
    if (c->dead() || !watch.subscribed || watch.changed || !watch.holders) return std::nullopt;
    return *watch.holders;
  }

  Result<std::unique_ptr<CaptureStream>> make_capture(const CaptureRequest& request,
                                                      CaptureSink& sink,
                                                      Deadline deadline) override {
    auto c = ready(deadline);
    if (!c) return Error{c.error()};
    Connection& conn = **c;
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, request.rate,
                        static_cast<std::uint8_t>(request.channels)};
    if (request.channels > PA_CHANNELS_MAX || !pulse().pa_sample_spec_valid(&spec)) {
      return internal(fmt::format("{} Hz with {} channels is not a format the server takes",
                                  request.rate, request.channels));
    }
    pa_channel_map map;
    if (request.layout.empty() ||
        pulse().pa_channel_map_parse(&map, request.layout.c_str()) == nullptr ||
        !pulse().pa_channel_map_compatible(&map, &spec)) {
      pulse().pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    // Small fragments, so that samples come as they are recorded: the
    // server's default for recording can be about two seconds. The longest
    // queue the server allows (4 MiB): what it keeps while this program
    // stands still, handed over whole once it runs again.
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pulse().pa_usec_to_bytes(20'000, &spec));

    Locked lock(conn);
    pa_stream* stream = pulse().pa_stream_new(conn.context(), "Tessavon recording", &spec, &map);
    if (stream == nullptr)
      return internal(conn.failure_text(pulse().pa_context_errno(conn.context())));
    return std::unique_ptr<CaptureStream>(std::make_unique<PulseCapture>(
        *c, stream, sink, request.device, request.stay_on_device, attr));
  }

 private:
  // The live connection, made anew when there is none or the last one died.
  Result<std::shared_ptr<Connection>> ready(Deadline deadline) {
    std::shared_ptr<Connection> c;
    {
      std::lock_guard guard(lock_);
      if (current_) {
        bool dead;
        {
          Locked lock(*current_);
          dead = current_->dead();
        }
        if (dead) current_.reset();  // not under its own lock: this may free it
      }
      if (!current_) {
        auto made = std::make_shared<Connection>();
        auto opened = made->open(address_);
        if (!opened) return Error{opened.error()};
        current_ = std::move(made);
      }
      c = current_;
    }
    Locked lock(*c);
    auto status = c->wait_ready(deadline);
    if (!status) return Error{status.error()};
    return c;
  }

  // The holders as the server lists them now; with the lock held.
  static Result<std::vector<RecordingClient>> list_holders(Connection& conn, Deadline deadline) {
    MonitorReply sources(conn.loop());
    RecordingReply outputs(conn.loop(), pulse().pa_context_get_index(conn.context()));
    // Both questions go out at once; the answers are awaited together.
    pa_operation* sources_op =
        pulse().pa_context_get_source_info_list(conn.context(), on_monitor_info, &sources);
    pa_operation* outputs_op =
        pulse().pa_context_get_source_output_info_list(conn.context(), on_recording_info, &outputs);
    const int sent_error = pulse().pa_context_errno(conn.context());
    const bool done = conn.wait(
        deadline, [&] { return (!sources_op || sources.done) && (!outputs_op || outputs.done); });
    for (pa_operation* op : {sources_op, outputs_op}) {
      if (op == nullptr) continue;
      if (!done)
        pulse().pa_operation_cancel(op);  // its callback will not run into a reply any more
      pulse().pa_operation_unref(op);
    }
    if (sources_op == nullptr || outputs_op == nullptr) {
      return internal(conn.failure_text(sent_error));
    }
    if (!done) return internal(std::string(kServerNoAnswer));
    if (sources.error != PA_OK) return internal(conn.failure_text(sources.error));
    if (outputs.error != PA_OK) return internal(conn.failure_text(outputs.error));

    const auto own_pid = static_cast<std::int32_t>(getpid());
    std::vector<RecordingClient> holders;
    for (auto& recording : outputs.recordings) {
      if (sources.monitors.count(recording.source) != 0) continue;
      if (recording.client.pid == own_pid) continue;
      holders.push_back(std::move(recording.client));
    }
    std::sort(holders.begin(), holders.end(),
              [](const auto& a, const auto& b) { return a.stream < b.stream; });
    return holders;
  }

  struct Defaults {
    std::string default_source;
    std::string default_sink;
  };

  // With the lock held.
  Result<Defaults> server_defaults(Connection& conn, Deadline deadline) {
    ServerReply reply(conn.loop());
    auto status = run_operation(conn, deadline, reply,
                                pulse().pa_context_get_server_info(
                                    conn.context(),
                                    [](pa_context*, const pa_server_info* info, void* data) {
                                      auto* r = static_cast<ServerReply*>(data);
                                      if (info != nullptr) {
                                        if (info->default_source_name)
                                          r->default_source = info->default_source_name;
                                        if (info->default_sink_name)
                                          r->default_sink = info->default_sink_name;
                                      }
                                      r->done = true;
                                      pulse().pa_threaded_mainloop_signal(r->loop, 0);
                                    },
                                    &reply));
    if (!status) return Error{status.error()};
    return Defaults{std::move(reply.default_source), std::move(reply.default_sink)};
  }

  std::string address_;
  std::mutex lock_;
  std::shared_ptr<Connection> current_;
};

}  // namespace

std::shared_ptr<AudioServer> audio_server() {
  static const std::shared_ptr<AudioServer> server = std::make_shared<PulseServer>("");
  return server;
}

std::shared_ptr<AudioServer> connect_audio_server(std::string address) {
  return std::make_shared<PulseServer>(std::move(address));
}

}  // namespace tessavon::platform
