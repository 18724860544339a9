/* Preloaded into xdg-desktop-portal-wlr 0.7 by scripts/with-portal-session,
 * for tests only. That backend refuses to start a cast unless the compositor
 * also offers the frame as a DMA-BUF (its "unable to receive a valid format
 * from wlr_screencopy"), which a compositor rendering in software without a
 * GPU (the headless sway of the tests) never does, although the backend then
 * casts through shared memory anyway. For each screencopy frame that
 * announced no DMA-BUF, this tells the backend about one of the shared-memory
 * buffer's size and format just before the buffer list ends; the frames still
 * travel as shared memory, and nothing else of the backend changes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wayland-client-core.h>

/* zwlr_screencopy_frame_v1's events, in the protocol's order. */
struct frame_events {
  void (*buffer)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*flags)(void*, struct wl_proxy*, uint32_t);
  void (*ready)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*failed)(void*, struct wl_proxy*);
  void (*damage)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t, uint32_t);
  void (*linux_dmabuf)(void*, struct wl_proxy*, uint32_t, uint32_t, uint32_t);
  void (*buffer_done)(void*, struct wl_proxy*);
};

struct frame {
  const struct frame_events* real;
  void* data;
  int dmabuf_announced;
  uint32_t format, width, height;
};

/* wl_shm's two mandatory formats are the only ones not numbered by their
 * DRM fourcc. */
static uint32_t drm_fourcc(uint32_t shm_format) {
  if (shm_format == 0) return 0x34325241; /* ARGB8888 'AR24' */
  if (shm_format == 1) return 0x34325258; /* XRGB8888 'XR24' */
  return shm_format;
}

static void on_buffer(void* data, struct wl_proxy* proxy, uint32_t format, uint32_t width, uint32_t height,
                      uint32_t stride) {
  struct frame* f = data;
  f->format = format;
  f->width = width;
  f->height = height;
  if (f->real->buffer) f->real->buffer(f->data, proxy, format, width, height, stride);
}

static void on_flags(void* data, struct wl_proxy* proxy, uint32_t flags) {
  struct frame* f = data;
  if (f->real->flags) f->real->flags(f->data, proxy, flags);
}

static void on_ready(void* data, struct wl_proxy* proxy, uint32_t sec_hi, uint32_t sec_lo, uint32_t nsec) {
  struct frame* f = data;
  if (f->real->ready) f->real->ready(f->data, proxy, sec_hi, sec_lo, nsec);
  free(f); /* the frame's last event */
}

static void on_failed(void* data, struct wl_proxy* proxy) {
  struct frame* f = data;
  if (f->real->failed) f->real->failed(f->data, proxy);
  free(f);
}

static void on_damage(void* data, struct wl_proxy* proxy, uint32_t x, uint32_t y, uint32_t width,
                      uint32_t height) {
  struct frame* f = data;
  if (f->real->damage) f->real->damage(f->data, proxy, x, y, width, height);
}

static void on_linux_dmabuf(void* data, struct wl_proxy* proxy, uint32_t format, uint32_t width,
                            uint32_t height) {
  struct frame* f = data;
  f->dmabuf_announced = 1;
  if (f->real->linux_dmabuf) f->real->linux_dmabuf(f->data, proxy, format, width, height);
}

static void on_buffer_done(void* data, struct wl_proxy* proxy) {
  struct frame* f = data;
  if (!f->dmabuf_announced && f->width > 0 && f->real->linux_dmabuf) {
    f->real->linux_dmabuf(f->data, proxy, drm_fourcc(f->format), f->width, f->height);
  }
  if (f->real->buffer_done) f->real->buffer_done(f->data, proxy);
}

static const struct frame_events shim_events = {
    on_buffer, on_flags, on_ready, on_failed, on_damage, on_linux_dmabuf, on_buffer_done,
};

int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  static int (*real)(struct wl_proxy*, void (**)(void), void*);
  if (real == NULL)
    real = (int (*)(struct wl_proxy*, void (**)(void), void*))dlsym(RTLD_NEXT, "wl_proxy_add_listener");
  if (strcmp(wl_proxy_get_class(proxy), "zwlr_screencopy_frame_v1") != 0)
    return real(proxy, implementation, data);
  struct frame* f = calloc(1, sizeof *f);
  if (f == NULL) return -1;
  f->real = (const struct frame_events*)implementation;
  f->data = data;
  return real(proxy, (void (**)(void)) & shim_events, f);
}
