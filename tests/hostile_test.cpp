// Hostile inputs through the built programs. Every run must end with its one-line message
// and status 1, or with a sound result and status 0: never with a signal, a hang, a kill
// by the kernel or a sanitizer report (the programs under test are built with the same
// sanitizers as this test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cbp_thread_nai/cbp_thread_nai.hpp"
#include "driver/engines.hpp"
#include "driver/zarkun.hpp"
#include "platform/thread.hpp"
#include "read_tiff.hpp"
#include "run_program.hpp"

namespace {

using testing_support::ReadFile;
using testing_support::ReadTiff;
using testing_support::Result;
using testing_support::RunProgram;
using testing_support::Sinogram;
using testing_support::TempDir;
using testing_support::Tiff;
using testing_support::WriteFile;

using testing_support::kZarkun;
using testing_support::kZarkunMt;
const std::vector<std::string> kBoth = {kZarkun, kZarkunMt};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// AddressSanitizer and ThreadSanitizer reserve terabytes of address space at start, so
// runs under a virtual-memory limit only work in plain builds.
constexpr const char* kNeedsAddressSpace = "the sanitizers need more address space than the limit";

using Env = std::map<std::string, std::optional<std::string>>;
const Env kOneThread = {{"CBP_THREADS", "1"}};

// Runs program with args through /bin/sh after the shell commands in `setup` (limits,
// traps), which the program inherits.
Result RunUnder(const std::string& setup, const std::string& program,
                const std::vector<std::string>& args, const Env& env = kOneThread) {
  std::vector<std::string> sh_args = {"-c", setup + "; exec \"$0\" \"$@\"", program};
  sh_args.insert(sh_args.end(), args.begin(), args.end());
  return RunProgram("/bin/sh", sh_args, std::nullopt, env);
}

// N x M samples, projection by projection: the same smooth bump in every projection,
// centred on the detector, with a little variation from projection to projection.
std::vector<double> Bump(int N, int M) {
  std::vector<double> samples;
  const double c = (N - 1) / 2.0, r = N / 3.0;
  for (int j = 0; j < M; ++j) {
    for (int i = 0; i < N; ++i) {
      const double d = (i - c) / r;
      samples.push_back((d * d < 1 ? 2 * r * std::sqrt(1 - d * d) : 0) + 0.1 * ((i + j) % 3));
    }
  }
  return samples;
}

// N = 9, M = 6, axis on the middle sample: r0/dr = -4.
const std::vector<double> kBump = Bump(9, 6);
const std::string kGood = Sinogram("9 6\n", kBump);
const std::vector<std::string> kGoodGeometry = {"1", "-4", "0"};

std::vector<std::string> Args(const std::string& sinogram, std::vector<std::string> middle,
                              const std::string& bps, const std::string& tomogram) {
  std::vector<std::string> args = {sinogram};
  args.insert(args.end(), middle.begin(), middle.end());
  args.push_back(bps);
  args.push_back(tomogram);
  return args;
}

// The argument vector of driver::Main for a run of `program` with args (which must
// outlive it), ending in a null pointer as the one main receives.
std::vector<char*> MainArgv(const char* program, std::vector<std::string>& args) {
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// The value-range line: two numbers with six decimals, or an infinity where the values
// leave the range of the image's type. Pixel (0, 0) lies outside the reconstruction disc
// and is exactly 0, and a sample that is not a number moves neither bound, so a sound
// range holds 0.
bool SixDecimals(const std::string& text, bool negative_allowed) {
  std::size_t k = negative_allowed && !text.empty() && text[0] == '-' ? 1 : 0;
  if (text.compare(k, std::string::npos, "inf") == 0) return true;
  const std::size_t point = text.find('.');
  if (point == std::string::npos || point == k || text.size() - point != 7) return false;
  for (; k < text.size(); ++k) {
    if (k != point && !std::isdigit(static_cast<unsigned char>(text[k]))) return false;
  }
  return true;
}

void ExpectSoundRange(const std::string& out, double* min = nullptr, double* max = nullptr) {
  const std::size_t tab = out.find('\t');
  ASSERT_TRUE(tab != std::string::npos && !out.empty() && out.back() == '\n')
      << "value-range line: " << out;
  const std::string lo_text = out.substr(0, tab);
  const std::string hi_text = out.substr(tab + 1, out.size() - tab - 2);
  ASSERT_TRUE(SixDecimals(lo_text, true) && SixDecimals(hi_text, false))
      << "value-range line: " << out;
  const double lo = std::strtod(lo_text.c_str(), nullptr);
  const double hi = std::strtod(hi_text.c_str(), nullptr);
  EXPECT_LE(lo, 0) << out;
  EXPECT_GE(hi, 0) << out;
  if (min != nullptr) *min = lo;
  if (max != nullptr) *max = hi;
}

// The names in a directory, sorted: what a run left there.
std::vector<std::string> Entries(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat s;
  return stat(path.c_str(), &s) == 0;
}

const std::string kBig(100000, '7');  // an argument of 100 kB

// Inputs that each program must reject with its message, status 1, nothing on standard
// output, at once, and without touching a tomogram that was there before.
TEST(Hostile, RejectedInputsEndWithTheirMessageAndLeaveTheTomogramAlone) {
  struct Case {
    const char* name;
    std::vector<std::string> programs;
    std::string input;              // written to the sinogram file
    std::vector<std::string> args;  // "@": the sinogram file, "%": the tomogram
    Env env;
    std::string message;
  };
  const std::string bad_count = "bad number of sinogram data.\n";
  const std::vector<Case> cases = {
      {"sinogram /dev/null", kBoth, "", {"/dev/null", "1", "-4", "0", "8", "%"}, kOneThread,
       bad_count},
      {"header of 300 digits, cut at 255 to N = 0", kBoth, std::string(298, '0') + "9 6\n",
       {"@", "1", "-4", "0", "8", "%"}, kOneThread, bad_count},
      {"both numbers after the first 255 characters", kBoth,
       Sinogram(std::string(300, ' ') + "9 6\n", kBump), {"@", "1", "-4", "0", "8", "%"},
       kOneThread, bad_count},
      {"NUL in the header", kBoth, Sinogram(std::string("9\0 6\n", 5), kBump),
       {"@", "1", "-4", "0", "8", "%"}, kOneThread, bad_count},
      {"header of 255 characters and nothing after it", kBoth, "9 6" + std::string(252, ' '),
       {"@", "1", "-4", "0", "8", "%"}, kOneThread, "sinogram data read error.\n"},
      {"dr below the smallest double", kBoth, kGood, {"@", "1e-400", "-4", "0", "8", "%"},
       kOneThread, "bad detector interval.\n"},
      {"r0/dr below the smallest double", kBoth, kGood, {"@", "1", "-1e-400", "0", "8", "%"},
       kOneThread, "bad detector offset (unit in detector interval).\n"},
      {"BPS below the range of long", kBoth, kGood,
       {"@", "1", "-4", "0", "-99999999999999999999", "%"}, kOneThread,
       "bad bit per sample (BPS).\n"},
      {"sinogram path of 100 kB", kBoth, kGood, {"/tmp/" + kBig, "1", "-4", "0", "8", "%"},
       kOneThread, "sinogram file not found.\n"},
      {"dr of 100 kB that is 0", kBoth, kGood,
       {"@", "0." + std::string(100000, '0') + "1", "-4", "0", "8", "%"}, kOneThread,
       "bad detector interval.\n"},
      {"BPS of 100 kB", kBoth, kGood, {"@", "1", "-4", "0", kBig, "%"}, kOneThread,
       "bad bit per sample (BPS).\n"},
      {"CBP_THREADS of 10^12", {kZarkunMt}, kGood, {"@", "1", "-4", "0", "8", "%"},
       {{"CBP_THREADS", "1000000000000"}}, "bad number of CBP_THREADS.\n"},
  };
  for (const Case& c : cases) {
    for (const std::string& program : c.programs) {
      SCOPED_TRACE(program + ": " + c.name);
      TempDir dir;
      WriteFile(dir / "sino", c.input);
      WriteFile(dir / "out.tif", "previous");
      std::vector<std::string> args;
      for (const std::string& a : c.args) {
        args.push_back(a == "@" ? dir / "sino" : a == "%" ? dir / "out.tif" : a);
      }
      const auto start = std::chrono::steady_clock::now();
      const Result r = RunProgram(program, args, std::nullopt, c.env);
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
      EXPECT_EQ(r.err, c.message);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(ReadFile(dir / "out.tif") == "previous");
    }
  }
}

// Headers whose buffers cannot exist: byte counts beyond 64 bits, beyond the address
// space, or beyond the memory the process may have. Under a virtual-memory limit every
// one must fail at once, before any sample is read, with its message; a size computed
// from an overflowed product would instead be small enough to allocate, and writing the
// buffers would crash. Those whose tomogram could not be stored in a TIFF file at all
// are refused first, before anything is allocated.
TEST(Hostile, SizeClaimsBeyondMemoryFailAtOnce) {
  if (kSanitized) GTEST_SKIP() << kNeedsAddressSpace;
  const std::string kMemory = "memory allocation error.\n";
  const std::string kTooLarge = "% : file not stored.\n";
  const struct {
    const char* header;
    const char* threads;
    std::string message;
  } cases[] = {
      {"2147483647 2147483647\n", "1", kTooLarge},  // M x N x 8 bytes beyond 64 bits
      {"2 2147483647\n", "1", kMemory},             // 2^31 row pointers, 16 GiB each table
      {"2147483647 1\n", "1", kTooLarge},           // N x N beyond 2^62
      {"65536 65536\n", "1", kTooLarge},            // N x N = 2^32, 0 in 32-bit arithmetic
      {"1073741824 4\n", "4", kTooLarge},           // 4 x N x N x 8 = 2^65
      {"30000 100\n", "1", kMemory},  // plausible: 3.6 GB (zarkun) or 7.2 GB of images
      {"50000 2000000000\n", "1", kMemory},  // a storable tomogram from 10^14 samples
  };
  for (const auto& c : cases) {
    for (const std::string& program : kBoth) {
      SCOPED_TRACE(program + ": " + c.header);
      TempDir dir;
      WriteFile(dir / "sino", Sinogram(c.header, kBump));
      const auto start = std::chrono::steady_clock::now();
      const Result r = RunUnder("ulimit -v 2000000", program,
                                {dir / "sino", "1", "-0.5", "0", "8", dir / "out.tif"},
                                {{"CBP_THREADS", c.threads}});
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
      std::string message = c.message;
      if (message[0] == '%') message.replace(0, 1, dir / "out.tif");
      EXPECT_EQ(r.err, message);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(Exists(dir / "out.tif"));
    }
  }
}

// A filtered sample that is not finite contributes nothing, in both programs; one NaN
// or infinity spreads over its whole filtered projection, so a run gives the very file of
// the same sinogram with that projection all zeros. In zarkun, samples beyond the
// single-precision range become infinite, and so act the same.
TEST(Hostile, NotFiniteSamplesDropTheirProjection) {
  const double kInf = std::numeric_limits<double>::infinity();
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> zeroed = kBump;
  std::fill(zeroed.begin() + 9, zeroed.begin() + 18, 0.0);  // projection 1
  TempDir dir;
  WriteFile(dir / "zeroed", Sinogram("9 6\n", zeroed));
  const struct {
    std::string program;
    const char* threads;
    std::vector<double> bad;
  } runs[] = {
      {kZarkun, "1", {kNaN, kInf, -kInf, 1e39, -1e300}},
      {kZarkunMt, "1", {kNaN, kInf, -kInf}},
      {kZarkunMt, "3", {kNaN, kInf, -kInf}},
  };
  for (const auto& run : runs) {
    const Env env = {{"CBP_THREADS", run.threads}};
    const std::vector<std::string> middle = {"1", "-4", "0", "-1", "0.01"};
    const Result reference = RunProgram(
        run.program, Args(dir / "zeroed", middle, "16", dir / "zeroed.tif"), std::nullopt, env);
    ASSERT_EQ(reference.status, 0) << reference.err;
    ExpectSoundRange(reference.out);
    for (const double bad : run.bad) {
      SCOPED_TRACE(run.program + ", K = " + run.threads + ", sample 4 of projection 1: " +
                   std::to_string(bad));
      std::vector<double> samples = kBump;
      samples[9 + 4] = bad;
      WriteFile(dir / "bad", Sinogram("9 6\n", samples));
      const Result r = RunProgram(run.program, Args(dir / "bad", middle, "16", dir / "bad.tif"),
                                  std::nullopt, env);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, reference.out);
      EXPECT_EQ(ReadFile(dir / "bad.tif"), ReadFile(dir / "zeroed.tif"));
    }
  }
}

// Samples and arguments at the edges of their types: every run ends with status 0, a
// sound value-range line and an N x N tomogram at the depth asked for.
TEST(Hostile, ExtremeNumbersGiveSoundResults) {
  const double kHuge = std::numeric_limits<double>::max();
  std::vector<double> alternating;
  for (int k = 0; k < 54; ++k) alternating.push_back(k % 2 ? 1e300 : -1e300);
  std::vector<double> overflowing;
  for (int k = 0; k < 54; ++k) overflowing.push_back(k % 3 ? kHuge : -kHuge);
  const std::vector<double> tiny(54, std::numeric_limits<double>::denorm_min());
  const std::vector<double> float_edge(54, 3.4e38);
  struct Case {
    const char* name;
    std::vector<double> samples;
    std::vector<std::string> middle;  // dr r0/dr t0 {f0 df}
    std::string bps;
    std::string t0_in_description;  // when not empty, the description holds it as typed
  };
  const std::vector<Case> cases = {
      {"samples of +-1e300", alternating, kGoodGeometry, "8", ""},
      {"samples of +-DBL_MAX", overflowing, kGoodGeometry, "8", ""},
      {"samples of the least denormal", tiny, kGoodGeometry, "8", ""},
      {"samples at the edge of float", float_edge, kGoodGeometry, "16", ""},
      {"dr of 1e-30, the least accepted", kBump, {"1e-30", "-4", "0"}, "8", ""},
      {"dr of 1e30, the largest accepted", kBump, {"1e30", "-4", "0"}, "8", ""},
      {"t0 of 1e300 degrees", kBump, {"1", "-4", "1e300"}, "8", ""},
      {"t0 of 5.7e307 degrees", kBump, {"1", "-4", "5.7e307"}, "8", ""},
      {"axis at the edge of the first sample", kBump, {"1", "-1e-300", "0"}, "8", ""},
      {"f0 infinite", kBump, {"1", "-4", "0", "1e999", "1"}, "8", ""},
      {"f0 minus infinite", kBump, {"1", "-4", "0", "-1e999", "1"}, "8", ""},
      {"f0 not a number", kBump, {"1", "-4", "0", "nan", "1"}, "8", ""},
      {"df of the least denormal", kBump, {"1", "-4", "0", "0", "4.9e-324"}, "16", ""},
      {"dr of 100 kB", kBump, {"1." + std::string(100000, '0'), "-4", "0"}, "8", ""},
      {"t0 of 100 kB", kBump, {"1", "-4", "90" + std::string(100000, 'x')}, "8",
       "90" + std::string(100000, 'x')},
      {"BPS of 100 kB", kBump, kGoodGeometry, "8" + std::string(100000, 'b'), ""},
  };
  for (const Case& c : cases) {
    for (const std::string& program : kBoth) {
      SCOPED_TRACE(program + ": " + c.name);
      TempDir dir;
      WriteFile(dir / "sino", Sinogram("9 6\n", c.samples));
      const Result r = RunProgram(program, Args(dir / "sino", c.middle, c.bps, dir / "out.tif"),
                                  std::nullopt, kOneThread);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      ExpectSoundRange(r.out);
      const Tiff t = ReadTiff(dir / "out.tif");
      EXPECT_TRUE(t.read);
      EXPECT_EQ(t.width, 9u);
      EXPECT_EQ(t.height, 9u);
      EXPECT_EQ(t.bits, driver::ParseInt(c.bps.c_str()));
      if (!c.t0_in_description.empty()) {
        EXPECT_NE(t.description.find("\n6\t" + c.t0_in_description + "\n"), std::string::npos);
      }
    }
  }
}

// The window at infinity: every pixel below it (level 0), above it (the top level), or
// not comparable with it (level 0).
TEST(Hostile, WindowsAtInfinityGiveUniformLevels) {
  const struct {
    const char* f0;
    std::uint16_t level;
  } cases[] = {{"1e999", 0}, {"-1e999", 255}, {"nan", 0}};
  for (const auto& c : cases) {
    for (const std::string& program : kBoth) {
      SCOPED_TRACE(program + ": f0 = " + c.f0);
      TempDir dir;
      WriteFile(dir / "sino", kGood);
      const Result r = RunProgram(
          program, Args(dir / "sino", {"1", "-4", "0", c.f0, "1"}, "8", dir / "out.tif"),
          std::nullopt, kOneThread);
      ASSERT_EQ(r.status, 0) << r.err;
      const Tiff t = ReadTiff(dir / "out.tif");
      ASSERT_TRUE(t.read);
      EXPECT_EQ(std::count(t.levels.begin(), t.levels.end(), c.level), 81);
    }
  }
}

// Standard input through a pipe holding more than a pipe buffer: the same result as the
// file.
TEST(Hostile, StandardInputThroughAPipe) {
  TempDir dir;
  WriteFile(dir / "sino", Sinogram("96 96\n", Bump(96, 96)));
  for (const std::string& program : kBoth) {
    SCOPED_TRACE(program);
    const Result file = RunProgram(program, {dir / "sino", "1", "-47.5", "0", "16", dir / "a.tif"},
                                   std::nullopt, {{"CBP_THREADS", "2"}});
    ASSERT_EQ(file.status, 0) << file.err;
    const Result pipe = RunProgram(
        "/bin/sh",
        {"-c", "cat \"$1\" | exec \"$0\" - 1 -47.5 0 16 \"$2\"", program, dir / "sino",
         dir / "b.tif"},
        std::nullopt, {{"CBP_THREADS", "2"}});
    EXPECT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.out, file.out);
    EXPECT_EQ(ReadFile(dir / "b.tif"), ReadFile(dir / "a.tif"));
  }
}

// Tomogram paths that cannot be written: the value-range line is out, then the message
// with the path, status 1, and no file left at the path.
TEST(Hostile, UnwritableTomogramsAreReportedWithoutAPartialFile) {
  for (const std::string& program : kBoth) {
    TempDir dir;
    WriteFile(dir / "sino", kGood);
    const Result good = RunProgram(program, Args(dir / "sino", kGoodGeometry, "8", dir / "ok.tif"),
                                   std::nullopt, kOneThread);
    ASSERT_EQ(good.status, 0) << good.err;
    mkdir((dir / "subdir").c_str(), 0755);
    const struct {
      const char* name;
      std::string path;
      std::string setup;  // shell commands before the run, or empty
    } cases[] = {
        {"missing directory", dir / "missing/out.tif", ""},
        {"a directory", dir / "subdir", ""},
        {"/dev/full", "/dev/full", ""},
        {"path of 100 kB", dir / kBig, ""},
        // Writes beyond the file size limit fail part way through; the program ignores
        // the signal that the limit sends, so the failure is a failed write like any
        // other. No partial file may stay, and a file that was there keeps its bytes.
        {"file size limit", dir / "limited.tif", "ulimit -f 1"},
        {"file size limit, existing tomogram", dir / "old.tif", "ulimit -f 1"},
    };
    WriteFile(dir / "old.tif", "previous");
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ": " + c.name);
      // A larger image for the size limit: 64 x 64 at 16 bits of noisy levels.
      const bool large = !c.setup.empty();
      if (large) {
        std::vector<double> noise = Bump(64, 8);
        for (std::size_t k = 0; k < noise.size(); ++k) noise[k] += (k * 7919 % 101) * 0.01;
        WriteFile(dir / "large", Sinogram("64 8\n", noise));
      }
      const std::vector<std::string> args =
          large ? Args(dir / "large", {"1", "-31.5", "0"}, "16", c.path)
                : Args(dir / "sino", kGoodGeometry, "8", c.path);
      const Result r = large ? RunUnder(c.setup, program, args)
                             : RunProgram(program, args, std::nullopt, kOneThread);
      EXPECT_EQ(r.err, c.path + " : file not stored.\n");
      EXPECT_EQ(r.status, 1);
      if (large) {
        ExpectSoundRange(r.out);
      } else {
        EXPECT_EQ(r.out, good.out);
      }
      if (c.path == dir / "old.tif") {
        EXPECT_EQ(ReadFile(c.path), "previous");
      } else if (c.path != "/dev/full") {
        struct stat s;
        EXPECT_TRUE(stat(c.path.c_str(), &s) != 0 || S_ISDIR(s.st_mode));
      }
    }
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"large", "ok.tif", "old.tif", "sino",
                                                      "subdir"}));
  }
}

// The other programs of the toolkit under a file-size limit: the signal the limit sends
// is ignored, the write fails, and the run ends with its message as the last line of
// standard error and status 1, leaving no temporary or partial file.
TEST(Hostile, FileSizeLimitEndsEveryToolWithItsMessage) {
  TempDir dir;
  const std::string bin = ZARKUN_BIN, out = dir / "out";
  ASSERT_EQ(RunProgram(bin + "/zarkun_phantom", {"64", "48", dir / "sino"}).status, 0);
  ASSERT_EQ(RunProgram(bin + "/zarkun_phantom",
                       {"64", "48", "--scan", dir / "scan.h5", "--rows", "2", "--dr", "0.02"})
                .status,
            0);
  mkdir((dir / "sinos").c_str(), 0755);
  WriteFile(dir / "sinos/sino_0000.dat", ReadFile(dir / "sino"));
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string message_start, message_end;  // of the last line of standard error
  } cases[] = {
      {"zarkun_phantom", {"64", "48", out + "/p.sino"},
       "zarkun_phantom: cannot write " + out + "/p.sino.", ""},
      {"zarkun_sino", {dir / "scan.h5", out + "/"},
       "zarkun_sino: " + out + "/sino_0000.dat: cannot write the sinogram (File too large).", ""},
      {"zarkun_center", {dir / "sino", "--previews", out}, out + "/center_",
       ".tif : file not stored."},
      {"zarkun_volume", {dir / "sinos", "1", "-31.5", "0", "16", out + "/tomo"},
       dir / "sinos/sino_0000.dat : " + out + "/tomo/sino_0000.tif : file not stored.", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    mkdir(out.c_str(), 0755);
    const Result r = RunUnder("ulimit -f 4", bin + "/" + c.program, c.args);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::size_t last = r.err.rfind('\n', r.err.size() - 2);
    const std::string line = r.err.substr(last == std::string::npos ? 0 : last + 1);
    EXPECT_TRUE(line.starts_with(c.message_start) && line.ends_with(c.message_end + "\n")) << r.err;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
      if (!entry.is_directory()) files.push_back(entry.path().string());
    }
    EXPECT_EQ(files, std::vector<std::string>{});
    std::filesystem::remove_all(out);
  }
}

// Runs program with its standard output on a pipe whose read end is closed before it
// starts, with its default SIGPIPE disposition.
Result RunIntoClosedPipe(const std::string& program, const std::vector<std::string>& args) {
  TempDir dir;
  int ends[2];
  if (pipe(ends) != 0) return {};
  close(ends[0]);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(ends[1], 1);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    signal(SIGPIPE, SIG_DFL);
    setenv("CBP_THREADS", "1", 1);
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(ends[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.err = ReadFile(dir / "stderr");
  return r;
}

// The value-range line cannot be written: standard output on a full device, closed, or a
// pipe whose reader has gone. The run goes on, stores the tomogram, and then fails with
// its message: the picture is kept, and the lost line is not reported as success.
TEST(Hostile, LostValueRangeLineFailsTheRunAfterTheTomogram) {
  TempDir dir;
  WriteFile(dir / "sino", kGood);
  const struct {
    const char* name;
    std::string command;  // "$0" is the program, "$@" its arguments
  } cases[] = {
      {"full device", "exec \"$0\" \"$@\" >/dev/full"},
      {"closed", "exec \"$0\" \"$@\" >&-"},
      {"closed pipe", ""},  // the reader is gone before the program starts
  };
  for (const std::string& program : kBoth) {
    const Result good = RunProgram(program, Args(dir / "sino", kGoodGeometry, "8", dir / "ok.tif"),
                                   std::nullopt, kOneThread);
    ASSERT_EQ(good.status, 0) << good.err;
    for (const auto& c : cases) {
      SCOPED_TRACE(program + ": " + c.name);
      std::remove((dir / "out.tif").c_str());
      std::vector<std::string> args = {"-c", c.command, program};
      const std::vector<std::string> run = Args(dir / "sino", kGoodGeometry, "8", dir / "out.tif");
      args.insert(args.end(), run.begin(), run.end());
      const Result r = c.command.empty()
                           ? RunIntoClosedPipe(program, std::vector<std::string>(run))
                           : RunProgram("/bin/sh", args, std::nullopt, kOneThread);
      EXPECT_EQ(r.err, "standard output write error.\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(ReadFile(dir / "out.tif"), ReadFile(dir / "ok.tif"));
    }
  }
}

// A tomogram on a read-only file system: an existing file keeps its bytes, a new one is
// not created. Tests run as root, for whom file modes do not stop a write, so the
// directory is bound read-only in a mount namespace of the run's own.
TEST(Hostile, ReadOnlyFileSystem) {
  TempDir dir;
  WriteFile(dir / "sino", kGood);
  mkdir((dir / "ro").c_str(), 0755);
  WriteFile(dir / "ro/old.tif", "previous");
  const std::string bind = "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\"";
  const Result probe =
      RunProgram("/usr/bin/unshare", {"-rm", "/bin/sh", "-c", bind + " && ! touch \"$1/x\"",
                                      "sh", dir / "ro"});
  if (probe.status != 0) GTEST_SKIP() << "no read-only bind mount here: " << probe.err;
  for (const std::string& program : kBoth) {
    for (const char* name : {"old.tif", "new.tif"}) {
      SCOPED_TRACE(program + ": " + name);
      const std::string path = dir / "ro/" + name;
      const Result r = RunProgram(
          "/usr/bin/unshare",
          {"-rm", "/bin/sh", "-c", bind + " && exec \"$0\" \"$2\" 1 -4 0 8 \"$3\"", program,
           dir / "ro", dir / "sino", path},
          std::nullopt, kOneThread);
      EXPECT_EQ(r.err, path + " : file not stored.\n");
      EXPECT_EQ(r.status, 1);
      ExpectSoundRange(r.out);
    }
  }
  EXPECT_EQ(ReadFile(dir / "ro/old.tif"), "previous");
  EXPECT_FALSE(Exists(dir / "ro/new.tif"));
}

// Sizes beyond the 32-bit formats of the fixed-point engine, end to end. N = 8192 needs
// positions wider than 32 bits (up to N x 2^18) and a row base whose product
// (s18 - c18) x (N - 1) exceeds 2^31 near 135 degrees; M = 5000 saturated projections on
// one pixel sum to 5000 x 2^19 > 2^31. zarkun must agree with the double-precision
// zarkun_mt to within its quantisation, where wrapped arithmetic would be far off.
TEST(Hostile, SizesBeyondThe32BitFormatsOfTheFixedPointEngine) {
  TempDir dir;
  {
    const int N = 8192, M = 2;
    std::vector<double> samples(static_cast<std::size_t>(N) * M, 0.0);
    for (int j = 0; j < M; ++j) {
      for (int i = 1000; i < 7000; ++i) samples[j * N + i] = 1.0 + (i % 512) / 512.0;
    }
    WriteFile(dir / "wide", Sinogram("8192 2\n", samples));
    // Projections at 135 and 225 degrees; levels of 0.002 from -0.1.
    const std::vector<std::string> middle = {"1", "-4095.5", "135", "-0.1", "0.002"};
    const Result a = RunProgram(kZarkun, Args(dir / "wide", middle, "8", dir / "a.tif"));
    const Result b = RunProgram(kZarkunMt, Args(dir / "wide", middle, "8", dir / "b.tif"),
                                std::nullopt, kOneThread);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    double a_min, a_max, b_min, b_max;
    ExpectSoundRange(a.out, &a_min, &a_max);
    ExpectSoundRange(b.out, &b_min, &b_max);
    EXPECT_NEAR(a_max, b_max, 0.01 * b_max);
    EXPECT_NEAR(a_min, b_min, 0.01 * (b_max - b_min));
    const Tiff ta = ReadTiff(dir / "a.tif"), tb = ReadTiff(dir / "b.tif");
    ASSERT_TRUE(ta.read && tb.read);
    ASSERT_EQ(ta.levels.size(), tb.levels.size());
    int worst = 0;
    for (std::size_t k = 0; k < ta.levels.size(); ++k) {
      worst = std::max(worst, std::abs(ta.levels[k] - tb.levels[k]));
    }
    EXPECT_LE(worst, 2);
  }
  {
    const int N = 17, M = 5000;
    std::vector<double> samples(static_cast<std::size_t>(N) * M, 0.0);
    for (int j = 0; j < M; ++j) samples[j * N + 8] = 1.0;  // on the axis: pixel (8, 8)
    WriteFile(dir / "many", Sinogram("17 5000\n", samples));
    const std::vector<std::string> middle = {"1", "-8", "0"};
    const Result a = RunProgram(kZarkun, Args(dir / "many", middle, "16", dir / "a.tif"));
    const Result b = RunProgram(kZarkunMt, Args(dir / "many", middle, "16", dir / "b.tif"),
                                std::nullopt, kOneThread);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    double a_min, a_max, b_min, b_max;
    ExpectSoundRange(a.out, &a_min, &a_max);
    ExpectSoundRange(b.out, &b_min, &b_max);
    EXPECT_GT(b_max, 0);
    EXPECT_NEAR(a_max, b_max, 0.01 * b_max);
    const Tiff ta = ReadTiff(dir / "a.tif");
    ASSERT_TRUE(ta.read);
    EXPECT_EQ(ta.levels[8 * N + 8], 65535);  // the maximum is the centre pixel
  }
}

// Thread failures. The system's refusal, for real: a stack size limit larger than the
// address space allowed leaves no room for a worker's stack. And each failure the thread
// layer can report, through the whole driver in-process: the message, status 1, and
// neither a value-range line nor a tomogram.
TEST(Hostile, ThreadsThatCannotBeCreatedEndTheRun) {
  if (kSanitized) GTEST_SKIP() << kNeedsAddressSpace;
  TempDir dir;
  WriteFile(dir / "sino", kGood);
  const Result r = RunUnder("ulimit -s 4000000; ulimit -v 2000000", kZarkunMt,
                            Args(dir / "sino", kGoodGeometry, "8", dir / "out.tif"),
                            {{"CBP_THREADS", "3"}});
  EXPECT_EQ(r.err, "can not create CBP_thread.\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(Exists(dir / "out.tif"));
}

using driver::ThreadedEngine;

TEST(HostileDeathTest, ThreadLayerFailuresThroughTheDriver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    platform::testing::Fault fault;
    const char* message;
  } cases[] = {
      {platform::testing::Fault::kStart, "^can not create CBP_thread\\.\n$"},
      {platform::testing::Fault::kWait, "^can not join CBP_thread\\.\n$"},
      {platform::testing::Fault::kRelease, "^can not join CBP_thread\\.\n$"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    TempDir dir;
    WriteFile(dir / "sino", kGood);
    std::vector<std::string> args = Args(dir / "sino", kGoodGeometry, "8", dir / "out.tif");
    std::vector<char*> argv = MainArgv("zarkun_mt", args);
    EXPECT_EXIT(
        {
          setenv("CBP_THREADS", "2", 1);
          std::freopen((dir / "stdout").c_str(), "w", stdout);
          platform::testing::SetFault(c.fault);
          driver::Main<ThreadedEngine>(static_cast<int>(argv.size()) - 1, argv.data());
        },
        ::testing::ExitedWithCode(1), c.message);
    EXPECT_EQ(ReadFile(dir / "stdout"), "");
    EXPECT_FALSE(Exists(dir / "out.tif"));
  }
}

// zarkun_mt's threads also scan the value range, quantise and code the strips; a worker
// of that stage that cannot be joined ends the run. Here the joins of the reconstruction,
// the value range and the quantisation succeed and the first of the strip coding fails,
// with the tomogram's temporary file open: the value-range line is out, and neither a
// partial tomogram nor a temporary file stays behind; the old file keeps its bytes.
TEST(HostileDeathTest, JoinFailureInTheOutputStageLeavesNoFile) {
  // Forked without a new start, so that the run sees this directory; no thread runs here.
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  WriteFile(dir / "sino", Sinogram("1024 4\n", Bump(1024, 4)));
  WriteFile(dir / "out.tif", "previous");
  std::vector<std::string> args = Args(dir / "sino", {"1", "-511.5", "0"}, "16", dir / "out.tif");
  std::vector<char*> argv = MainArgv("zarkun_mt", args);
  EXPECT_EXIT(
      {
        setenv("CBP_THREADS", "2", 1);
        std::freopen((dir / "stdout").c_str(), "w", stdout);
        platform::testing::SetFault(platform::testing::Fault::kWait, 3);
        driver::Main<ThreadedEngine>(static_cast<int>(argv.size()) - 1, argv.data());
      },
      ::testing::ExitedWithCode(1), "^can not join CBP_thread\\.\n$");
  ExpectSoundRange(ReadFile(dir / "stdout"));
  EXPECT_EQ(ReadFile(dir / "out.tif"), "previous");
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"out.tif", "sino", "stdout"}));
}

}  // namespace
