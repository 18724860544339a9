// A small Wayland client for the tests in a real compositor:
//   wayland_test_client pointer SECONDS   moves a virtual pointer
//                                          (zwlr_virtual_pointer_v1; on KWin,
//                                          org_kde_kwin_fake_input) every
//                                          50 ms for SECONDS, then exits;
//   wayland_test_client window APP_ID [RRGGBB]
//                                          shows a toplevel with that app id,
//                                          grey or in that colour, until it
//                                          is killed.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "protocols/fake-input-client.h"
#include "protocols/wlr-virtual-pointer-unstable-v1-client.h"
#include "protocols/xdg-shell-client.h"

namespace {

struct Globals {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  wl_seat* seat = nullptr;
  xdg_wm_base* wm_base = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
  org_kde_kwin_fake_input* fake_input = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
  auto* g = static_cast<Globals*>(data);
  auto bind = [&](const wl_interface* type, std::uint32_t version) {
    return wl_registry_bind(registry, name, type, version);
  };
  if (std::strcmp(interface, wl_compositor_interface.name) == 0) {
    g->compositor = static_cast<wl_compositor*>(bind(&wl_compositor_interface, 4));
  } else if (std::strcmp(interface, wl_shm_interface.name) == 0) {
    g->shm = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && g->seat == nullptr) {
    g->seat = static_cast<wl_seat*>(bind(&wl_seat_interface, 1));
  } else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0) {
    g->wm_base = static_cast<xdg_wm_base*>(bind(&xdg_wm_base_interface, 1));
  } else if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    g->pointers =
        static_cast<zwlr_virtual_pointer_manager_v1*>(bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    g->fake_input = static_cast<org_kde_kwin_fake_input*>(bind(&org_kde_kwin_fake_input_interface, 1));
  }
}
void on_global_remove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener kRegistryListener{on_global, on_global_remove};

// KWin's fake input, which it offers only to programs whose desktop entry
// asks for it.
int move_fake_pointer(wl_display* display, Globals& g, double seconds) {
  org_kde_kwin_fake_input_authenticate(g.fake_input, "wayland_test_client", "tests");
  const auto start = std::chrono::steady_clock::now();
  for (int step = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);
       ++step) {
    org_kde_kwin_fake_input_pointer_motion(g.fake_input, wl_fixed_from_int(step % 2 == 0 ? 3 : -3),
                                           wl_fixed_from_int(1));
    wl_display_flush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  wl_display_roundtrip(display);
  return 0;
}

int move_pointer(wl_display* display, Globals& g, double seconds) {
  if (g.pointers == nullptr && g.fake_input != nullptr) return move_fake_pointer(display, g, seconds);
  if (g.pointers == nullptr) return 3;
  zwlr_virtual_pointer_v1* pointer =
      zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.pointers, g.seat);
  const auto start = std::chrono::steady_clock::now();
  for (int step = 0; std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds);
       ++step) {
    const auto ms = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count());
    zwlr_virtual_pointer_v1_motion(pointer, ms, wl_fixed_from_int(step % 2 == 0 ? 3 : -3),
                                   wl_fixed_from_int(1));
    zwlr_virtual_pointer_v1_frame(pointer);
    wl_display_flush(display);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  zwlr_virtual_pointer_v1_destroy(pointer);
  wl_display_roundtrip(display);
  return 0;
}

struct Window {
  Globals* g = nullptr;
  std::uint32_t colour = 0x808080;
  wl_surface* surface = nullptr;
  wl_buffer* buffer = nullptr;
};

wl_buffer* filled_buffer(wl_shm* shm, int width, int height, std::uint32_t colour) {
  const int stride = width * 4;
  const int size = stride * height;
  int fd = memfd_create("test-window", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) return nullptr;
  void* pixels = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (pixels == MAP_FAILED) return nullptr;
  std::fill_n(static_cast<std::uint32_t*>(pixels), width * height, colour);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

void on_ping(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener{on_ping};

void on_surface_configure(void* data, xdg_surface* surface, std::uint32_t serial) {
  auto* window = static_cast<Window*>(data);
  xdg_surface_ack_configure(surface, serial);
  if (window->buffer == nullptr) window->buffer = filled_buffer(window->g->shm, 200, 150, window->colour);
  wl_surface_attach(window->surface, window->buffer, 0, 0);
  wl_surface_commit(window->surface);
}
const xdg_surface_listener kSurfaceListener{on_surface_configure};

void on_toplevel_configure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void on_toplevel_close(void*, xdg_toplevel*) { std::exit(0); }
const xdg_toplevel_listener kToplevelListener{on_toplevel_configure, on_toplevel_close, nullptr, nullptr};

int show_window(wl_display* display, Globals& g, const char* app_id, std::uint32_t colour) {
  if (g.compositor == nullptr || g.wm_base == nullptr || g.shm == nullptr) return 3;
  xdg_wm_base_add_listener(g.wm_base, &kWmBaseListener, nullptr);
  Window window{&g, colour};
  window.surface = wl_compositor_create_surface(g.compositor);
  xdg_surface* surface = xdg_wm_base_get_xdg_surface(g.wm_base, window.surface);
  xdg_surface_add_listener(surface, &kSurfaceListener, &window);
  xdg_toplevel* toplevel = xdg_surface_get_toplevel(surface);
  xdg_toplevel_add_listener(toplevel, &kToplevelListener, nullptr);
  xdg_toplevel_set_app_id(toplevel, app_id);
  xdg_toplevel_set_title(toplevel, app_id);
  wl_surface_commit(window.surface);
  std::printf("shown\n");
  std::fflush(stdout);
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[1], "window") == 0)) {
    std::fprintf(stderr, "usage: %s pointer SECONDS | window APP_ID [RRGGBB]\n", argv[0]);
    return 2;
  }
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "cannot connect to the Wayland display\n");
    return 1;
  }
  Globals g;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &g);
  wl_display_roundtrip(display);
  const std::string mode = argv[1];
  if (mode == "pointer") return move_pointer(display, g, std::atof(argv[2]));
  if (mode == "window") {
    const auto colour = static_cast<std::uint32_t>(argc == 4 ? std::strtoul(argv[3], nullptr, 16) : 0x808080);
    return show_window(display, g, argv[2], colour);
  }
  return 2;
}
