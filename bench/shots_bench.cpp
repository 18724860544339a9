// The capture pipeline without the screen grab: composite (with the per
// monitor resize), thumbnail, and both JPEG encodes, on synthetic desktops
// of 1×1920×1080, 2×2560×1440 and 1×3840×2160.
//
// Next to it, on the same frames:
//   - ImageMagick's `convert` (the command-line program, run as a child
//     process) doing the same: triangle-filter resizes, +append on the grey
//     background, JPEG quality 72 and 70 at 4:4:4 without Huffman
//     optimisation. Its process start and the reading of the frames are
//     measured separately (`convert frames… null:`), so the report also
//     gives ImageMagick's own work with that cost taken off;
//   - libjpeg-turbo encoding the two finished pictures alone: the floor,
//     since both encodes are a part of every capture.
// A summary with the ratios follows the benchmark table.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "shots/composite.hpp"
#include "shots/resample.hpp"

namespace fs = std::filesystem;
using kelvane::shots::Bitmap;

namespace {

struct Case {
  const char* name;
  int monitors, width, height;
};
const Case kCases[] = {{"1x1920x1080", 1, 1920, 1080}, {"2x2560x1440", 2, 2560, 1440}, {"1x3840x2160", 1, 3840, 2160}};

// A desktop-like picture: a wallpaper gradient, flat windows with title
// bars, and lines of small dark marks standing in for text, which is what
// makes screenshots expensive to compress.
Bitmap synthetic_desktop(int width, int height, unsigned seed) {
  Bitmap b(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* px = b.row(y) + 4 * x;
      px[0] = static_cast<std::uint8_t>(120 + 100 * y / height);
      px[1] = static_cast<std::uint8_t>(60 + 80 * x / width);
      px[2] = static_cast<std::uint8_t>(40 + (seed * 37) % 60);
      px[3] = 255;
    }
  }
  unsigned state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  };
  const int windows = 6;
  for (int w = 0; w < windows; ++w) {
    const int ww = width / 3 + static_cast<int>(next() % static_cast<unsigned>(width / 3));
    const int wh = height / 3 + static_cast<int>(next() % static_cast<unsigned>(height / 3));
    const int wx = static_cast<int>(next() % static_cast<unsigned>(width - ww));
    const int wy = static_cast<int>(next() % static_cast<unsigned>(height - wh));
    const std::uint8_t shade = static_cast<std::uint8_t>(225 + next() % 30);
    for (int y = wy; y < wy + wh; ++y) {
      for (int x = wx; x < wx + ww; ++x) {
        std::uint8_t* px = b.row(y) + 4 * x;
        const bool title = y < wy + 28;
        px[0] = title ? 90 : shade;
        px[1] = title ? 70 : shade;
        px[2] = title ? 50 : shade;
        // Text: 8-pixel-high lines of marks, with gaps between words.
        const int line = (y - wy - 40) % 18;
        if (!title && y > wy + 40 && line < 9 && (x - wx) % 64 < 52 && x > wx + 12 && x < wx + ww - 12 &&
            (next() & 3) == 0) {
          px[0] = px[1] = px[2] = 30;
        }
      }
    }
  }
  return b;
}

Bitmap clone(const Bitmap& b) {
  Bitmap c(b.width(), b.height());
  std::memcpy(c.data(), b.data(), b.size_bytes());
  return c;
}

std::vector<Bitmap> frames_for(const Case& c) {
  std::vector<Bitmap> frames;
  for (int i = 0; i < c.monitors; ++i) frames.push_back(synthetic_desktop(c.width, c.height, 7 + i));
  return frames;
}

std::vector<Bitmap> clones(const std::vector<Bitmap>& frames) {
  std::vector<Bitmap> out;
  for (const Bitmap& f : frames) out.push_back(clone(f));
  return out;
}

// libjpeg-turbo with nothing around it: the same settings as the tracker.
std::size_t plain_encode(const Bitmap& b, int quality) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(b.width());
  cinfo.image_height = static_cast<JDIMENSION>(b.height());
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_BGRX;
  jpeg_set_defaults(&cinfo);
  for (int c = 0; c < 3; ++c) cinfo.comp_info[c].h_samp_factor = cinfo.comp_info[c].v_samp_factor = 1;
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(b.row(static_cast<int>(cinfo.next_scanline)));
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(out);
  return size;
}

void BM_Pipeline(benchmark::State& state, const Case* c) {
  const std::vector<Bitmap> frames = frames_for(*c);
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bitmap> input = clones(frames);  // the pipeline consumes its frames
    state.ResumeTiming();
    auto jpegs = kelvane::shots::render_shot(std::move(input));
    if (!jpegs) state.SkipWithError(jpegs.error().c_str());
    bytes = jpegs->image.size() + jpegs->thumb.size();
    benchmark::DoNotOptimize(jpegs);
  }
  state.counters["jpeg_KiB"] = static_cast<double>(bytes) / 1024.0;
}

void BM_ComposeOnly(benchmark::State& state, const Case* c) {
  const std::vector<Bitmap> frames = frames_for(*c);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Bitmap> input = clones(frames);
    state.ResumeTiming();
    Bitmap composite = kelvane::shots::compose(std::move(input));
    benchmark::DoNotOptimize(composite.data());
  }
}

void BM_ThumbnailOnly(benchmark::State& state, const Case* c) {
  const Bitmap composite = kelvane::shots::compose(frames_for(*c));
  for (auto _ : state) {
    Bitmap thumb = kelvane::shots::make_thumbnail(composite.view());
    benchmark::DoNotOptimize(thumb.data());
  }
}

void BM_JpegFloor(benchmark::State& state, const Case* c) {
  const Bitmap composite = kelvane::shots::compose(frames_for(*c));
  const Bitmap thumb = kelvane::shots::make_thumbnail(composite.view());
  for (auto _ : state) {
    benchmark::DoNotOptimize(plain_encode(composite, 72));
    benchmark::DoNotOptimize(plain_encode(thumb, 70));
  }
}

// ImageMagick's convert: the real program, not a wrapper in front of it.
std::string convert_program() {
  for (const char* p : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "convert";
}

std::string work_dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kelvane-shots-bench-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

// The frames as binary PPM files (RGB), written once per case.
std::vector<std::string> ppm_frames(const Case& c) {
  std::vector<std::string> paths;
  const std::vector<Bitmap> frames = frames_for(c);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string path = work_dir() + "/" + c.name + "-" + std::to_string(i) + ".ppm";
    paths.push_back(path);
    if (fs::exists(path)) continue;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << frames[i].width() << " " << frames[i].height() << "\n255\n";
    std::vector<char> row(static_cast<std::size_t>(frames[i].width()) * 3);
    for (int y = 0; y < frames[i].height(); ++y) {
      const std::uint8_t* src = frames[i].row(y);
      for (int x = 0; x < frames[i].width(); ++x) {
        row[3 * x] = static_cast<char>(src[4 * x + 2]);
        row[3 * x + 1] = static_cast<char>(src[4 * x + 1]);
        row[3 * x + 2] = static_cast<char>(src[4 * x]);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
  }
  return paths;
}

std::vector<std::string> convert_args(const Case& c, bool read_only) {
  std::vector<std::string> a = {convert_program()};
  const std::vector<std::string> frames = ppm_frames(c);
  if (read_only) {
    a.insert(a.end(), frames.begin(), frames.end());
    a.push_back("null:");
    return a;
  }
  const bool resize = c.width > kelvane::shots::kMaxMonitorWidth;
  const int h = kelvane::shots::scaled_height(c.width, c.height, kelvane::shots::kMaxMonitorWidth);
  a.insert(a.end(), {"-filter", "Triangle"});
  for (const std::string& f : frames) {
    a.push_back("(");
    a.push_back(f);
    if (resize) a.insert(a.end(), {"-resize", "1920x" + std::to_string(h) + "!"});
    a.push_back(")");
  }
  const int total_w = c.monitors * std::min(c.width, kelvane::shots::kMaxMonitorWidth);
  const int total_h = resize ? h : c.height;
  const int thumb_h = kelvane::shots::scaled_height(total_w, total_h, kelvane::shots::kThumbWidth);
  a.insert(a.end(), {"-background", "rgb(20,20,20)", "+append", "-strip", "-sampling-factor", "1x1,1x1,1x1",
                     "-define", "jpeg:optimize-coding=false", "-quality", "72", "-write",
                     work_dir() + "/im-image.jpg", "-resize", "480x" + std::to_string(thumb_h) + "!", "-quality",
                     "70", work_dir() + "/im-thumb.jpg"});
  return a;
}

// Runs the program and answers the CPU seconds it used (all its threads),
// or a negative number when it failed.
double run_child(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& s : argv) args.push_back(const_cast<char*>(s.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ImageMagick(benchmark::State& state, const Case* c, bool read_only) {
  const std::vector<std::string> argv = convert_args(*c, read_only);
  double cpu = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const double used = run_child(argv);
    if (used < 0) {
      state.SkipWithError("convert failed");
      break;
    }
    cpu += used;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["child_cpu_ms"] = benchmark::Counter(cpu * 1e3, benchmark::Counter::kAvgIterations);
}

// Collects each run's wall and CPU time (ms) for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      const double unit = r.time_unit == benchmark::kMillisecond   ? 1.0
                          : r.time_unit == benchmark::kMicrosecond ? 1e-3
                                                                   : 1e-6;
      // The best of the repetitions: other work on the machine only ever
      // adds time.
      Times now{r.GetAdjustedRealTime() * unit, r.GetAdjustedCPUTime() * unit};
      if (auto child = r.counters.find("child_cpu_ms"); child != r.counters.end()) now.cpu = child->second;
      auto [it, fresh] = times_.try_emplace(r.run_name.str(), now);
      if (!fresh) it->second = {std::min(it->second.wall, now.wall), std::min(it->second.cpu, now.cpu)};
    }
  }

  void Summary() const {
    std::printf("\nSummary, ms per capture, best of the repetitions (wall / CPU of all threads and processes)\n");
    std::printf("%-12s %15s %15s %17s %17s\n", "case", "pipeline", "jpeg floor", "ImageMagick", "IM net");
    for (const Case& c : kCases) {
      const Times p = get("Pipeline", c), f = get("JpegFloor", c), im = get("ImageMagick", c),
                  read = get("ImageMagickReadOnly", c);
      const Times net{im.wall - read.wall, im.cpu - read.cpu};
      std::printf("%-12s %7.1f / %5.1f %7.1f / %5.1f %8.0f / %6.0f %8.0f / %6.0f\n", c.name, p.wall, p.cpu, f.wall,
                  f.cpu, im.wall, im.cpu, net.wall, net.cpu);
    }
    std::printf("\nRatios (wall / CPU); goal: pipeline/floor <= 1.5, ImageMagick/pipeline >= 3\n");
    std::printf("%-12s %17s %17s %17s\n", "case", "pipeline/floor", "IM/pipeline", "IM net/pipeline");
    for (const Case& c : kCases) {
      const Times p = get("Pipeline", c), f = get("JpegFloor", c), im = get("ImageMagick", c),
                  read = get("ImageMagickReadOnly", c);
      std::printf("%-12s %8.2f / %5.2f %8.1f / %5.1f %8.1f / %5.1f\n", c.name, p.wall / f.wall, p.cpu / f.cpu,
                  im.wall / p.wall, im.cpu / p.cpu, (im.wall - read.wall) / p.wall, (im.cpu - read.cpu) / p.cpu);
    }
    std::printf("(IM net: ImageMagick minus its own start-up and frame reading, `convert frames null:`)\n");
    std::printf("Threads: the pipeline uses up to %d (resize bands, thumbnail and image encoding side by side); "
                "the jpeg floor encodes on 1\n",
                kelvane::shots::pipeline_threads());
  }

 private:
  struct Times {
    double wall = 0, cpu = 0;
  };
  Times get(const std::string& prefix, const Case& c) const {
    for (const auto& [name, t] : times_)
      if (name.rfind(prefix + "/" + c.name + "/", 0) == 0) return t;
    return {};
  }
  std::map<std::string, Times> times_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const Case& c : kCases) {
    const std::string n = c.name;
    using Fn = void (*)(benchmark::State&, const Case*);
    const std::pair<const char*, Fn> in_process[] = {{"Pipeline/", BM_Pipeline},
                                                     {"ComposeOnly/", BM_ComposeOnly},
                                                     {"ThumbnailOnly/", BM_ThumbnailOnly},
                                                     {"JpegFloor/", BM_JpegFloor}};
    for (const auto& [name, fn] : in_process) {
      benchmark::RegisterBenchmark((name + n).c_str(), fn, &c)
          ->Unit(benchmark::kMillisecond)
          ->MeasureProcessCPUTime()
          ->UseRealTime()
          ->MinWarmUpTime(0.2)
          ->Repetitions(3)
          ->ReportAggregatesOnly(false);
    }
    benchmark::RegisterBenchmark(("ImageMagick/" + n).c_str(), BM_ImageMagick, &c, false)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
    benchmark::RegisterBenchmark(("ImageMagickReadOnly/" + n).c_str(), BM_ImageMagick, &c, true)
        ->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  fs::remove_all(work_dir());
  return 0;
}
