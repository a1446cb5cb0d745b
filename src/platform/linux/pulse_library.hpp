#pragma once
// The PulseAudio client library, loaded when the program first talks to the
// sound server rather than when it starts: it brings ten libraries of its own
// (the sound file and codec libraries among them), which a start in the tray
// would otherwise wait for. The sound server's code calls PulseAudio only
// through this table. Any thread.

#include <pulse/pulseaudio.h>

#include "base/loaded_library.hpp"

namespace tessavon::platform {

// The PulseAudio functions the sound server's code calls, by name.
#define TESSAVON_PULSE_FUNCTIONS(F)         \
  F(pa_channel_map_compatible)              \
  F(pa_channel_map_init_extend)             \
  F(pa_channel_map_parse)                   \
  F(pa_channel_map_snprint)                 \
  F(pa_context_connect)                     \
  F(pa_context_disconnect)                  \
  F(pa_context_errno)                       \
  F(pa_context_get_index)                   \
  F(pa_context_get_server_info)             \
  F(pa_context_get_sink_info_by_name)       \
  F(pa_context_get_source_info_by_name)     \
  F(pa_context_get_source_info_list)        \
  F(pa_context_get_source_output_info_list) \
  F(pa_context_get_state)                   \
  F(pa_context_new_with_proplist)           \
  F(pa_context_rttime_new)                  \
  F(pa_context_set_state_callback)          \
  F(pa_context_set_subscribe_callback)      \
  F(pa_context_subscribe)                   \
  F(pa_context_unref)                       \
  F(pa_operation_cancel)                    \
  F(pa_operation_unref)                     \
  F(pa_proplist_free)                       \
  F(pa_proplist_gets)                       \
  F(pa_proplist_new)                        \
  F(pa_proplist_sets)                       \
  F(pa_rtclock_now)                         \
  F(pa_sample_spec_valid)                   \
  F(pa_stream_connect_record)               \
  F(pa_stream_disconnect)                   \
  F(pa_stream_drop)                         \
  F(pa_stream_get_state)                    \
  F(pa_stream_new)                          \
  F(pa_stream_peek)                         \
  F(pa_stream_readable_size)                \
  F(pa_stream_set_read_callback)            \
  F(pa_stream_set_state_callback)           \
  F(pa_stream_unref)                        \
  F(pa_strerror)                            \
  F(pa_threaded_mainloop_free)              \
  F(pa_threaded_mainloop_get_api)           \
  F(pa_threaded_mainloop_lock)              \
  F(pa_threaded_mainloop_new)               \
  F(pa_threaded_mainloop_signal)            \
  F(pa_threaded_mainloop_start)             \
  F(pa_threaded_mainloop_stop)              \
  F(pa_threaded_mainloop_unlock)            \
  F(pa_threaded_mainloop_wait)              \
  F(pa_usec_to_bytes)                       \
  F(pa_utf8_valid)

struct PulseLibrary {
  TESSAVON_PULSE_FUNCTIONS(TESSAVON_LIBRARY_POINTER)
};

// The table, PulseAudio's client library loaded on the first call; the
// reason when it cannot be loaded or lacks a function (the first call logs
// it). Loaded once, never unloaded.
const Result<PulseLibrary>& pulse_library();

}  // namespace tessavon::platform
