// The ScreenCast frame reader against a PipeWire video source of our own, on
// the PipeWire (and WirePlumber, which links the streams) of
// scripts/with-portal-session. The source sends what real producers send
// before and between pictures: a buffer it failed to fill and a buffer
// without bytes (metadata only), then the picture, in a memfd with padded
// rows and data starting past the buffer's start.
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "shots/screencast.hpp"

using namespace kelvane::shots;
namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

fs::path pipewire_socket() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr ? fs::path(runtime) / "pipewire-0" : fs::path();
}

// A connection to the PipeWire daemon, as the portal's OpenPipeWireRemote
// hands one out.
int connect_pipewire() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, pipewire_socket().c_str(), sizeof(address.sun_path) - 1);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

struct Layout {
  const char* what;
  spa_video_format format;
  int stride;  // bytes a row, padding included
  int offset;  // where the picture starts in the buffer
};

// Left half red, right half blue, in `layout`'s byte order; every byte
// outside the picture (before it, row padding) green, as is all of a buffer
// that is not a picture: a reader that takes the wrong bytes sees green.
class Source {
 public:
  explicit Source(const Layout& layout) : layout_(layout) {
    loop_ = pw_thread_loop_new("kelvane-test-source", nullptr);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    pw_thread_loop_lock(loop_);
    core_ = pw_context_connect(context_, nullptr, 0);
    if (core_ != nullptr && pw_thread_loop_start(loop_) == 0) connect();
    pw_thread_loop_unlock(loop_);
  }

  ~Source() {
    pw_thread_loop_lock(loop_);
    if (timer_ != nullptr) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
    if (stream_ != nullptr) pw_stream_destroy(stream_);
    if (core_ != nullptr) pw_core_disconnect(core_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }

  // The node id once the stream is ready to be linked, or 0.
  std::uint32_t node() {
    pw_thread_loop_lock(loop_);
    while (stream_ != nullptr && node_ == 0 && !failed_) {
      if (pw_thread_loop_timed_wait(loop_, 5) != 0) break;
    }
    const std::uint32_t node = node_;
    pw_thread_loop_unlock(loop_);
    return node;
  }

  int sent() const { return sent_; }

 private:
  void connect() {
    stream_ = pw_stream_new(core_, "kelvane-test-source",
                            pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", nullptr));
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = on_state;
      e.param_changed = on_param;
      e.process = on_process;
      return e;
    }();
    pw_stream_add_listener(stream_, &listener_, &events, this);
    std::uint8_t buffer[512];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_rectangle size{kWidth, kHeight};
    const spa_fraction rate{0, 1};
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format, SPA_POD_Id(layout_.format), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
    if (pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) failed_ = true;
    // A driver decides when frames happen: one every 20 ms while streaming.
    timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(loop_), on_timer, this);
    timespec first{0, 20'000'000}, every{0, 20'000'000};
    pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &every, false);
  }

  static void on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
    auto* self = static_cast<Source*>(data);
    if (state == PW_STREAM_STATE_ERROR) self->failed_ = true;
    if (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING) {
      self->node_ = pw_stream_get_node_id(self->stream_);
    }
    self->streaming_ = state == PW_STREAM_STATE_STREAMING;
    pw_thread_loop_signal(self->loop_, false);
  }

  static void on_param(void* data, std::uint32_t id, const spa_pod* param) {
    auto* self = static_cast<Source*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    std::uint8_t buffer[256];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
        SPA_POD_Int(self->layout_.offset + self->layout_.stride * kHeight), SPA_PARAM_BUFFERS_stride,
        SPA_POD_Int(self->layout_.stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)));
    pw_stream_update_params(self->stream_, params, 1);
  }

  static void on_timer(void* data, std::uint64_t) {
    auto* self = static_cast<Source*>(data);
    if (self->streaming_) pw_stream_trigger_process(self->stream_);
  }

  static void on_process(void* data) {
    auto* self = static_cast<Source*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
    if (buffer == nullptr) return;
    spa_data& plane = buffer->buffer->datas[0];
    if (plane.data != nullptr) self->fill(plane);
    pw_stream_queue_buffer(self->stream_, buffer);
  }

  // Buffer 1: failed; buffer 2: metadata only; every later one: the picture.
  void fill(spa_data& plane) {
    auto* bytes = static_cast<std::uint8_t*>(plane.data);
    const bool bgr = layout_.format == SPA_VIDEO_FORMAT_BGRx;
    for (std::uint32_t i = 0; i < plane.maxsize; i += 4) {
      const std::uint8_t green[4] = {0, 255, 0, 0};
      std::memcpy(bytes + i, green, std::min<std::uint32_t>(4, plane.maxsize - i));
    }
    const int kind = sent_++;
    plane.chunk->offset = static_cast<std::uint32_t>(layout_.offset);
    plane.chunk->stride = layout_.stride;
    plane.chunk->size = static_cast<std::uint32_t>(layout_.stride * kHeight);
    plane.chunk->flags = SPA_CHUNK_FLAG_NONE;
    if (kind == 0) {
      plane.chunk->flags = SPA_CHUNK_FLAG_CORRUPTED;
      return;
    }
    if (kind == 1) {
      plane.chunk->size = 0;
      return;
    }
    for (int y = 0; y < kHeight; ++y) {
      std::uint8_t* row = bytes + layout_.offset + y * layout_.stride;
      for (int x = 0; x < kWidth; ++x) {
        const bool red = x < kWidth / 2;
        const std::uint8_t r = red ? 255 : 0, b = red ? 0 : 255;
        std::uint8_t* p = row + x * 4;
        p[0] = bgr ? b : r;
        p[1] = 0;
        p[2] = bgr ? r : b;
        p[3] = 0;  // the x byte: the reader makes it opaque
      }
    }
  }

  Layout layout_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  spa_source* timer_ = nullptr;
  std::uint32_t node_ = 0;
  bool failed_ = false;
  bool streaming_ = false;
  std::atomic<int> sent_{0};
};

}  // namespace

TEST(PipeWireFrames, ReadsOnlyWholePicturesInAnyLayout) {
  if (!fs::exists(pipewire_socket()))
    GTEST_SKIP() << "no PipeWire (scripts/with-portal-session did not start)";
  pw_init(nullptr, nullptr);
  const Layout layouts[] = {
      {"RGBx, padded rows, data past the start", SPA_VIDEO_FORMAT_RGBx, kWidth * 4 + 32, 256},
      {"BGRx, tight rows", SPA_VIDEO_FORMAT_BGRx, kWidth * 4, 0},
  };
  for (const Layout& layout : layouts) {
    Source source(layout);
    const std::uint32_t node = source.node();
    ASSERT_NE(node, 0u) << layout.what << ": the test source did not start";
    ScreenCast cast;
    cast.streams.push_back({node, 0, 0, kWidth, kHeight});
    cast.pipewire_fd = connect_pipewire();
    ASSERT_GE(cast.pipewire_fd, 0);
    std::vector<std::optional<Bitmap>> frames = read_screencast_frames(cast);
    close(cast.pipewire_fd);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(frames[0]) << layout.what << ": no frame";
    EXPECT_GE(source.sent(), 3) << layout.what << ": a buffer that is no picture was taken";
    ASSERT_EQ(frames[0]->width(), kWidth);
    ASSERT_EQ(frames[0]->height(), kHeight);
    for (auto [x, y] :
         {std::pair{0, 0}, {kWidth / 2 - 1, kHeight - 1}, {kWidth / 2, 0}, {kWidth - 1, kHeight - 1}}) {
      const std::uint8_t* p = frames[0]->row(y) + x * kBytesPerPixel;
      const bool red = x < kWidth / 2;
      EXPECT_EQ((std::vector<int>{p[0], p[1], p[2], p[3]}),
                (std::vector<int>{red ? 0 : 255, 0, red ? 255 : 0, 255}))
          << layout.what << " at " << x << "," << y;
    }
  }
}
