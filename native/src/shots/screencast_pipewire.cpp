// One frame of each ScreenCast stream through PipeWire, on the remote the
// portal opened. Only frames in memory are asked for (memfd or plain
// memory, 4 bytes a pixel), which every portal backend offers.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "shots/screencast.hpp"

namespace kelvane::shots {

namespace {

constexpr int kFrameWaitSeconds = 5;

struct StreamState {
  pw_thread_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_video_info_raw format{};
  bool has_format = false;
  bool done = false;
  std::optional<Bitmap> frame;
};

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* state = static_cast<StreamState*>(data);
  if (id != SPA_PARAM_Format) return;
  if (param == nullptr) {
    state->has_format = false;
    return;
  }
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0 || media_type != SPA_MEDIA_TYPE_video ||
      media_subtype != SPA_MEDIA_SUBTYPE_raw) {
    return;
  }
  if (spa_format_video_raw_parse(param, &state->format) < 0) return;
  state->has_format = true;
  std::uint8_t buffer[256];
  spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
  const spa_pod* params[1];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  pw_stream_update_params(state->stream, params, 1);
}

bool swaps_red_blue(std::uint32_t format) {
  return format == SPA_VIDEO_FORMAT_RGBx || format == SPA_VIDEO_FORMAT_RGBA;
}

// Whether the buffer carries a whole picture of the negotiated size. A
// producer marks a buffer it failed to fill as corrupted and sends buffers
// without bytes when only metadata changed (a moved pointer): neither is the
// screen. Every row must lie inside the mapped memory, from the chunk's
// offset on.
bool holds_picture(const spa_data& plane, const spa_video_info_raw& format) {
  const spa_chunk* chunk = plane.chunk;
  if (plane.data == nullptr || chunk == nullptr || plane.maxsize == 0 || chunk->size == 0 ||
      (chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) != 0) {
    return false;
  }
  const std::size_t width = format.size.width;
  const std::size_t height = format.size.height;
  if (width == 0 || height == 0 || chunk->stride <= 0) return false;
  const auto stride = static_cast<std::size_t>(chunk->stride);
  const std::size_t row = width * kBytesPerPixel;
  if (stride < row) return false;
  const std::size_t offset = chunk->offset % plane.maxsize;
  return offset + stride * (height - 1) + row <= plane.maxsize;
}

void on_process(void* data) {
  auto* state = static_cast<StreamState*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(state->stream);
  if (buffer == nullptr) return;
  const spa_data* planes = buffer->buffer->n_datas > 0 ? buffer->buffer->datas : nullptr;
  if (!state->done && state->has_format && planes != nullptr && holds_picture(planes[0], state->format)) {
    const spa_data& plane = planes[0];
    const int width = static_cast<int>(state->format.size.width);
    const int height = static_cast<int>(state->format.size.height);
    const int stride = plane.chunk->stride;
    Bitmap bitmap(width, height);
    const auto* source = static_cast<const std::uint8_t*>(plane.data) + (plane.chunk->offset % plane.maxsize);
    const bool swap = swaps_red_blue(state->format.format);
    for (int y = 0; y < height; ++y) {
      std::uint8_t* out = bitmap.row(y);
      std::memcpy(out, source + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride),
                  static_cast<std::size_t>(width) * kBytesPerPixel);
      for (int x = 0; x < width; ++x) {
        std::uint8_t* pixel = out + static_cast<std::size_t>(x) * kBytesPerPixel;
        if (swap) std::swap(pixel[0], pixel[2]);
        pixel[3] = 255;
      }
    }
    state->frame = std::move(bitmap);
    state->done = true;
    pw_thread_loop_signal(state->loop, false);
  }
  pw_stream_queue_buffer(state->stream, buffer);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  auto* s = static_cast<StreamState*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    s->done = true;
    pw_thread_loop_signal(s->loop, false);
  }
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = on_state_changed;
  events.param_changed = on_param_changed;
  events.process = on_process;
  return events;
}();

}  // namespace

bool screencast_frames_supported() { return true; }

std::vector<std::optional<Bitmap>> read_screencast_frames(const ScreenCast& cast) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  std::vector<std::optional<Bitmap>> frames(cast.streams.size());
  // PipeWire takes the descriptor it connects with.
  const int fd = fcntl(cast.pipewire_fd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return frames;
  pw_thread_loop* loop = pw_thread_loop_new("kelvane-cast", nullptr);
  if (loop == nullptr) {
    close(fd);
    return frames;
  }
  pw_context* context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
  pw_thread_loop_lock(loop);
  pw_core* core = context != nullptr ? pw_context_connect_fd(context, fd, nullptr, 0) : nullptr;
  if (core == nullptr) close(fd);
  std::vector<std::unique_ptr<StreamState>> states;
  if (core != nullptr && pw_thread_loop_start(loop) == 0) {
    for (const CastStream& cast_stream : cast.streams) {
      auto& state = *states.emplace_back(std::make_unique<StreamState>());
      state.loop = loop;
      state.stream = pw_stream_new(core, "kelvane-capture",
                                   pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                                     PW_KEY_MEDIA_ROLE, "Screen", nullptr));
      if (state.stream == nullptr) {
        state.done = true;
        continue;
      }
      pw_stream_add_listener(state.stream, &state.listener, &kStreamEvents, &state);
      std::uint8_t buffer[1024];
      spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
      const spa_rectangle min_size{1, 1}, default_size{1920, 1080}, max_size{16384, 16384};
      const spa_fraction any_rate{0, 1}, max_rate{1000, 1};
      const spa_pod* params[1];
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
          SPA_FORMAT_VIDEO_format,
          SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                                 SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&default_size, &min_size, &max_size),
          SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&any_rate, &any_rate, &max_rate)));
      const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
      if (pw_stream_connect(state.stream, PW_DIRECTION_INPUT, cast_stream.node, flags, params, 1) < 0) {
        state.done = true;
      }
    }
    const auto all_done = [&] {
      for (const auto& state : states) {
        if (!state->done) return false;
      }
      return true;
    };
    while (!all_done()) {
      if (pw_thread_loop_timed_wait(loop, kFrameWaitSeconds) != 0) break;
    }
    for (std::size_t i = 0; i < states.size(); ++i) {
      frames[i] = std::move(states[i]->frame);
      if (states[i]->stream != nullptr) pw_stream_destroy(states[i]->stream);
    }
  }
  if (core != nullptr) pw_core_disconnect(core);
  pw_thread_loop_unlock(loop);
  pw_thread_loop_stop(loop);
  if (context != nullptr) pw_context_destroy(context);
  pw_thread_loop_destroy(loop);
  return frames;
}

}  // namespace kelvane::shots
