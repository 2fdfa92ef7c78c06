// zarkun_volume: reconstructs a stack of sinograms by running zarkun (or zarkun_mt) once
// per slice, several slices at a time, with the same reconstruction arguments for all.
//
//   zarkun_volume [options] sinograms dr r0/dr t0 [f0 df] BPS tomograms
//
// sinograms is a directory or a numbered file pattern such as stack/sino_%04d.dat, or a
// measured scan (HDF5 or TIFF projections, as zarkun_sino reads them): each detector
// row's sinogram is then computed here and handed to "zarkun -" through a pipe.
// tomograms is a directory or a numbered pattern. zarkun replaces each tomogram whole or
// not at all, so a tomogram that exists is complete and a later run skips it.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <set>
#include <vector>

#include "centre/centre.hpp"
#include "driver/input.hpp"
#include "platform/replace.hpp"
#include "scan/frames.hpp"
#include "scan/scan.hpp"
#include "scan/sinogram.hpp"
#include "scan/stripes.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage : zarkun_volume [options] sinograms dr r0/dr t0 {f0 df} BPS tomograms";

constexpr const char* kHelp = R"(zarkun_volume [options] sinograms dr r0/dr t0 [f0 df] BPS tomograms

Reconstructs every slice of a stack with zarkun, one process per slice, as many at a
time as there are cores. dr, r0/dr, t0, f0, df and BPS are passed to zarkun unchanged
for every slice, so each tomogram is the file a single zarkun run would write.

  sinograms  a directory (every regular file in it whose first line is a sinogram
             header, in name order; never hidden files nor .tif/.tiff files;
             other files are skipped and named), or a numbered file pattern such as
             stack/sino_%04d.dat (%d or %0<width>d in the file name; every
             existing file that matches, in number order)
  tomograms  a directory (created if needed; each tomogram is named after its
             sinogram with the extension .tif), or a numbered pattern such as
             out/slice_%04d.tif, numbered like the sinogram pattern, or by
             position (from 0) in a sinogram directory

Or sinograms is a measured scan, any input zarkun_sino takes: an HDF5 file
(/exchange/data, data_white, data_dark, theta), a directory of TIFF projections (and
no sinogram), a numbered TIFF pattern (proj_%04d.tif) or a multi-page TIFF. Each
detector row is a slice, numbered from 0; its sinogram is computed as zarkun_sino
computes it and piped to the program, so no sinogram file is written. In a tomogram
directory the slices are named as zarkun_sino names their sinograms, with .tif:
sino_0000.tif, ... (at least four digits).

r0/dr may be "auto": the rotation axis is then found once, on up to five sinograms
spread evenly over the whole stack (at 1/6, 2/6 .. 5/6 of it in name, number or row
order, whatever --first and --last select), with their correlations pooled as
zarkun_center does; the value is printed on standard error and given to zarkun for
every slice.

t0 may be "auto": for a scan, the t0 of its angles as zarkun_sino prints it; for
sinogram files, which hold no angles, 0 (projection 0 at angle 0, as zarkun_sino
assumes for a scan without angles). The value is printed on standard error.

Options:
  -j, --jobs N     (or -jN) slices at a time (default: the cores this process may use;
                   with --mt, that number divided by CBP_THREADS, 2 when unset)
  --mt             run zarkun_mt instead of zarkun
  --program PATH   run PATH (a program with zarkun's command line) instead
  --kernel NAME    convolution kernel: chesler (the default), ramachandran or shepp;
                   passed to the program as CBP_KERNEL
  --first N        skip slices numbered below N (for a scan: detector rows)
  --last N         skip slices numbered above N
  --flat F, --dark D, --angles A
                   for a scan: flats, darks and angles as zarkun_sino takes them
                   (TIFF projections need --flat and --dark)
  --memory MB      for a scan: size of the sinograms read at a time (default 512)
  --rings METHOD[:NAME=VALUE,...]
                   for a scan: remove stripes (rings) as zarkun_sino does: vo, fw or
                   none (the default)
  --help           this text

The program is looked for next to zarkun_volume, then on PATH. A tomogram that exists
is skipped: zarkun writes it under a hidden temporary name and renames it when
complete; temporary files that killed runs left beside this stack's tomograms are
removed at start. Standard output gets one line per reconstructed slice, the tomogram
path and zarkun's minimum and maximum, separated by tabs; standard error a progress
line. The first failing slice stops the run: no further slice is started, the running
ones finish, and its path and zarkun's message are printed ("stack/sino_0007.dat :
sinogram data read error."). Exit status 0 when every slice exists, 1 after a failure.
)";

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------------------
// Numbered file patterns

// Numbered file names, as printf writes %d or %0<width>d: the scan library's, with this
// program's message for a malformed one.
using scan::Pattern;

// The pattern in path's file name, or nothing when the name holds no %d conversion (the
// path is then a plain one). "%%" stands for '%'.
std::optional<Pattern> ParsePattern(const std::string& path) {
  Pattern p;
  try {
    if (!scan::ParsePattern(path, &p)) return std::nullopt;
  } catch (const scan::Error&) {
    Fail(path + " : bad file-name pattern (one %d or %0<width>d; %% for %).");
  }
  return p;
}

// ---------------------------------------------------------------------------------------
// The stack

struct Slice {
  long number;            // in the sinogram pattern, or the position in the directory
  std::string sinogram;   // path handed to the program ("-" for a scan's row), or named
  std::string tomogram;   // final path
  long row = -1;          // the detector row of a scan, piped to the program
  std::string label;      // the slice in messages, when not sinogram
};

struct Options {
  std::string program = "zarkun";
  int jobs = 0;  // 0: default
  std::optional<long> first, last;
  std::string sinograms, tomograms;
  std::vector<std::string> arguments;  // dr r0/dr t0 [f0 df] BPS, as typed
  scan::Options scan;                  // flat, dark and angles of a scan
  long memory_mb = 512;
  scan::Rings rings;                   // stripe removal on a scan's sinograms
  bool scan_options = false;           // one of them was given
};

long ParseNumber(const std::string& text, const std::string& what) {
  char* end;
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE) Fail("bad " + what + ": " + text + ".");
  return v;
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  bool options_end = false;
  for (int a = 1; a < argc; ++a) {
    const std::string arg = argv[a];
    // Numbers such as -31.5 are arguments, not options: options are "--name", "-j N"
    // and "-jN".
    const bool option = !options_end && (arg.starts_with("--") || arg.starts_with("-j"));
    if (!option) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      std::exit(0);
    }
    if (arg == "--mt") {
      o.program = "zarkun_mt";
      continue;
    }
    std::string name = arg, value;
    bool attached = true;
    if (arg.starts_with("-j") && arg.size() > 2) {
      name = "-j";
      value = arg.substr(arg[2] == '=' ? 3 : 2);
    } else if (const std::size_t equals = arg.find('='); equals != std::string::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else {
      attached = false;
    }
    if (!attached) {
      if (a + 1 == argc) Fail("option " + name + " needs a value.");
      value = argv[++a];
    }
    if (name == "-j" || name == "--jobs") {
      const long jobs = ParseNumber(value, "number of jobs");
      if (jobs < 1 || jobs > 4096) Fail("bad number of jobs: " + value + ".");
      o.jobs = static_cast<int>(jobs);
    } else if (name == "--program") {
      o.program = value;
    } else if (name == "--kernel") {
      // The programs take the kernel from CBP_KERNEL, which every slice's process
      // inherits; a name they would refuse stops the run here, before any slice.
      if (value != "chesler" && value != "ramachandran" && value != "shepp") {
        Fail("bad convolution kernel: " + value + " (chesler, ramachandran or shepp).");
      }
      if (setenv("CBP_KERNEL", value.c_str(), 1) != 0) Fail("can not set CBP_KERNEL.");
    } else if (name == "--first") {
      o.first = ParseNumber(value, "first slice");
    } else if (name == "--last") {
      o.last = ParseNumber(value, "last slice");
    } else if (name == "--flat" || name == "--dark" || name == "--angles") {
      (name == "--flat" ? o.scan.flat : name == "--dark" ? o.scan.dark : o.scan.angles) = value;
      o.scan_options = true;
    } else if (name == "--rings") {
      try {
        o.rings = scan::ParseRings(value);
      } catch (const scan::Error& e) {
        Fail(std::string(e.what()) + ".");
      }
      o.scan_options = true;
    } else if (name == "--memory") {
      o.memory_mb = ParseNumber(value, "--memory");
      if (o.memory_mb < 1 || o.memory_mb > (1L << 30)) Fail("bad --memory: " + value + " (MB).");
      o.scan_options = true;
    } else {
      Fail("unknown option " + name + " (see --help).");
    }
  }
  if (positional.size() != 6 && positional.size() != 8) Fail(kUsage);
  o.sinograms = positional.front();
  o.tomograms = positional.back();
  o.arguments.assign(positional.begin() + 1, positional.end() - 1);
  if (o.sinograms.empty() || o.tomograms.empty()) Fail(kUsage);
  return o;
}

bool IsTiffName(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.ends_with(".tif") || lower.ends_with(".tiff");
}

// The program reads standard input for a sinogram path that starts with '-'.
std::string NotAnOption(const std::string& path) {
  return path.starts_with("-") ? "./" + path : path;
}

// A file of a sinogram directory is a sinogram when its first line holds N and M as
// zarkun reads them. Others (notes.txt, a script, a log) are skipped.
bool LooksLikeSinogram(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return true;  // unreadable: let the program say so
  int N = 0, M = 0;
  const bool header = driver::ReadHeader(f, &N, &M);
  std::fclose(f);
  return header;
}

std::vector<Slice> FindSlices(const Options& o) {
  std::vector<Slice> slices;
  std::vector<std::string> names;  // file names, parallel to slices
  std::error_code ec, entry_ec;
  const std::optional<Pattern> in = ParsePattern(o.sinograms);
  if (in) {
    const fs::path dir = in->dir.empty() ? fs::path(".") : fs::path(in->dir);
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      const std::int64_t n = in->Match(name);
      if (n < 0 || !entry.is_regular_file(entry_ec)) continue;
      slices.push_back({static_cast<long>(n), NotAnOption(in->Path(n)), "", -1, ""});
      names.push_back(name);
    }
    if (slices.empty()) Fail(o.sinograms + " : no sinogram matches.");
  } else {
    if (!fs::is_directory(o.sinograms, ec)) {
      Fail(o.sinograms + " : not a directory nor a numbered pattern (such as sino_%04d.dat).");
    }
    std::vector<std::string> others;  // files that are not sinograms
    for (const fs::directory_entry& entry : fs::directory_iterator(o.sinograms, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || IsTiffName(name) || !entry.is_regular_file(entry_ec)) continue;
      const std::string path = (fs::path(o.sinograms) / name).string();
      if (!LooksLikeSinogram(path)) {
        others.push_back(name);
        continue;
      }
      slices.push_back({0, NotAnOption(path), "", -1, ""});
      names.push_back(name);
    }
    if (ec) Fail(o.sinograms + " : " + ec.message() + ".");
    if (slices.empty()) Fail(o.sinograms + " : no sinogram in this directory.");
    if (!others.empty()) {
      std::sort(others.begin(), others.end());
      std::string list = others[0];
      for (std::size_t k = 1; k < others.size() && k < 5; ++k) list += ", " + others[k];
      if (others.size() > 5) list += ", ...";
      std::fprintf(stderr, "zarkun_volume: skipped %zu file%s without a sinogram header (%s).\n",
                   others.size(), others.size() == 1 ? "" : "s", list.c_str());
    }
  }

  // Order: by number for a pattern, by name for a directory (then numbered from 0).
  std::vector<std::size_t> order(slices.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return slices[a].number != slices[b].number ? slices[a].number < slices[b].number
                                                : names[a] < names[b];
  });
  std::vector<Slice> sorted;
  const std::optional<Pattern> out = ParsePattern(o.tomograms);
  std::error_code dir_ec;
  if (!out && IsTiffName(o.tomograms) && !fs::is_directory(o.tomograms, dir_ec)) {
    Fail(o.tomograms + " : give a directory or a numbered pattern (such as slice_%04d.tif).");
  }
  for (std::size_t k = 0; k < order.size(); ++k) {
    Slice s = slices[order[k]];
    if (!in) s.number = static_cast<long>(k);
    if ((o.first && s.number < *o.first) || (o.last && s.number > *o.last)) continue;
    s.tomogram = out ? out->Path(s.number)
                     : (fs::path(o.tomograms) / fs::path(names[order[k]]).stem()).string() + ".tif";
    sorted.push_back(std::move(s));
  }
  if (sorted.empty()) Fail(o.sinograms + " : no sinogram in the range of --first and --last.");

  // Two sinograms must not share a tomogram (a.dat and a.raw in one directory).
  std::vector<std::pair<std::string, std::string>> targets;
  for (const Slice& s : sorted) targets.emplace_back(s.tomogram, s.sinogram);
  std::sort(targets.begin(), targets.end());
  for (std::size_t k = 1; k < targets.size(); ++k) {
    if (targets[k].first == targets[k - 1].first) {
      Fail(targets[k - 1].second + " and " + targets[k].second + " : same tomogram " +
           targets[k].first + ".");
    }
  }
  return sorted;
}

// Temporary files that killed runs of this stack's slices left beside their tomograms
// (SIGKILL, a node lost): those of zarkun and the ".part" files of earlier versions of
// this program. Only the slices of this run are looked at, so that runs on other parts
// of the same directory (a job array) keep theirs.
void RemoveStaleTemporaries(const std::vector<Slice>& slices) {
  struct Stack {
    std::set<std::string> stems, names;
  };
  std::map<std::string, Stack> by_directory;
  for (const Slice& s : slices) {
    const fs::path path(s.tomogram);
    const std::string dir = path.parent_path().empty() ? "." : path.parent_path().string();
    by_directory[dir].stems.insert(platform::TemporaryStem(path.filename().string()));
    by_directory[dir].names.insert(path.filename().string());
  }
  int removed = 0;
  for (auto& [dir, stack] : by_directory) {
    removed += platform::RemoveStale(
        dir,
        [](const std::string& stem, void* context) {
          return static_cast<Stack*>(context)->stems.count(stem) != 0;
        },
        &stack);
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(".") || !name.ends_with(".part")) continue;
      // ".<tomogram>.<host>.<pid>.part"
      const std::size_t pid_dot = name.rfind('.', name.size() - 6);
      const std::size_t host_dot = pid_dot == std::string::npos || pid_dot == 0
                                       ? std::string::npos
                                       : name.rfind('.', pid_dot - 1);
      if (host_dot == std::string::npos || host_dot < 2) continue;
      if (stack.names.count(name.substr(1, host_dot - 1)) == 0) continue;
      std::error_code remove_ec;
      if (fs::remove(entry.path(), remove_ec)) ++removed;
    }
  }
  if (removed != 0) {
    std::fprintf(stderr, "zarkun_volume: removed %d temporary file%s of killed runs.\n", removed,
                 removed == 1 ? "" : "s");
  }
}

// ---------------------------------------------------------------------------------------
// A measured scan as the input

// sinograms names a scan rather than sinogram files: a TIFF pattern, a file (a
// sinogram stack is a directory or a pattern), or a directory that holds TIFF files and
// no sinogram.
bool IsScanInput(const Options& o) {
  if (const std::optional<Pattern> in = ParsePattern(o.sinograms)) return IsTiffName(in->suffix);
  std::error_code ec, entry_ec;
  if (fs::is_regular_file(o.sinograms, ec)) return true;
  if (!fs::exists(o.sinograms, ec)) {
    // Missing: the scan library names what is missing of a scan's file.
    std::string lower = o.sinograms;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return IsTiffName(lower) || lower.ends_with(".h5") || lower.ends_with(".hdf5") ||
           lower.ends_with(".hdf");
  }
  if (!fs::is_directory(o.sinograms, ec)) return false;
  bool tiff = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(o.sinograms, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".") || !entry.is_regular_file(entry_ec)) continue;
    if (IsTiffName(name)) {
      tiff = true;
    } else if (LooksLikeSinogram((fs::path(o.sinograms) / name).string())) {
      return false;
    }
  }
  return tiff;
}

// The slices of a scan: its detector rows within --first and --last. In a tomogram
// directory, row r is named as zarkun_sino names its sinogram, with .tif.
std::vector<Slice> ScanSlices(const Options& o, const scan::Scan& input) {
  const long rows = static_cast<long>(input.rows());
  const std::optional<Pattern> out = ParsePattern(o.tomograms);
  std::error_code dir_ec;
  if (!out && IsTiffName(o.tomograms) && !fs::is_directory(o.tomograms, dir_ec)) {
    Fail(o.tomograms + " : give a directory or a numbered pattern (such as slice_%04d.tif).");
  }
  Pattern named;
  named.prefix = "sino_";
  named.suffix = ".tif";
  named.width = std::max<int>(4, static_cast<int>(std::to_string(rows - 1).size()));
  std::vector<Slice> slices;
  for (long row = std::max(0L, o.first.value_or(0)); row < rows && row <= o.last.value_or(rows);
       ++row) {
    Slice s{row, "-", "", row, o.sinograms + " row " + std::to_string(row)};
    s.tomogram = out ? out->Path(row) : (fs::path(o.tomograms) / named.Path(row)).string();
    slices.push_back(std::move(s));
  }
  if (slices.empty()) {
    Fail(o.sinograms + " : no detector row in the range of --first and --last (rows 0 to " +
         std::to_string(rows - 1) + ").");
  }
  return slices;
}

// The sinograms of a scan, read a slab of rows at a time, in the order the slices start.
class ScanFeed {
 public:
  ScanFeed(scan::Scan& input, long memory_mb, long last_row, const scan::Rings& rings)
      : scan_(input),
        rings_(rings),
        size_(input.projections() * input.columns()),
        slab_(input.RowsPerSlab(static_cast<std::int64_t>(memory_mb) << 20)),
        last_row_(last_row) {}

  std::int64_t N() const { return scan_.columns(); }
  std::int64_t M() const { return scan_.projections(); }
  std::int64_t clamped() const { return clamped_; }
  const scan::StripeReport& stripes() const { return stripes_; }

  // The M x N line integrals of row; throws scan::Error or std::bad_alloc.
  const double* Row(long row) {
    if (row < first_ || row >= first_ + count_) {
      const std::int64_t count = std::max<std::int64_t>(1, std::min<std::int64_t>(slab_, last_row_ - row + 1));
      count_ = 0;
      buffer_.resize(static_cast<std::size_t>(count * size_));
      clamped_ += scan_.ReadSinograms(row, count, buffer_.data());
      for (std::int64_t r = 0; r < count && rings_.method != scan::Rings::Method::kNone; ++r) {
        const scan::StripeReport found =
            scan::RemoveStripes(rings_, buffer_.data() + r * size_, M(), N());
        stripes_.full += found.full;
        stripes_.partial += found.partial;
        stripes_.dead += found.dead;
        stripes_.strongest = std::max(stripes_.strongest, found.strongest);
      }
      first_ = row;
      count_ = count;
    }
    return buffer_.data() + (row - first_) * size_;
  }

 private:
  scan::Scan& scan_;
  scan::Rings rings_;
  scan::StripeReport stripes_;  // summed over the rows read
  std::int64_t size_, slab_;
  long last_row_;
  std::int64_t first_ = 0, count_ = 0, clamped_ = 0;
  std::vector<double> buffer_;
};

// ---------------------------------------------------------------------------------------
// Programs and cores

bool IsExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// name with a '/' as it is; otherwise next to this program, then on PATH.
std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (!IsExecutableFile(name)) Fail(name + " : program not found.");
    return name;
  }
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && IsExecutableFile(self.parent_path() / name)) {
    return (self.parent_path() / name).string();
  }
  if (const char* path = std::getenv("PATH")) {
    for (std::string_view dirs = path;;) {
      const std::size_t colon = dirs.find(':');
      const std::string dir(dirs.substr(0, colon));  // empty: the current directory
      const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
      if (IsExecutableFile(candidate)) return candidate.string();
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  Fail(name + " : program not found next to zarkun_volume nor on PATH.");
}

int UsableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

int DefaultJobs(const std::string& program) {
  const int cores = UsableCores();
  if (fs::path(program).filename() != "zarkun_mt") return cores;
  const char* text = std::getenv("CBP_THREADS");
  const int threads = text ? std::atoi(text) : 2;
  return std::max(1, cores / std::max(1, threads));
}

// ---------------------------------------------------------------------------------------
// Progress on standard error

class Progress {
 public:
  Progress(std::size_t total, std::size_t skipped)
      : total_(total), skipped_(skipped), start_(Clock::now()), tty_(isatty(2) == 1) {}

  void SliceDone() { ++done_; }

  // On a terminal the line is redrawn in place, once a second or when forced (after
  // other output); into a file or pipe, a line every 10 seconds.
  void Show(bool force) {
    const Clock::time_point now = Clock::now();
    const double since = std::chrono::duration<double>(now - shown_).count();
    if (tty_ ? !force && since < 1.0 : since < 10.0) return;
    shown_ = now;
    std::fprintf(stderr, tty_ ? "\r%s\033[K" : "%s\n", Line(false).c_str());
    visible_ = tty_;
  }

  // Takes the redrawn line off the terminal before other output.
  void Clear() {
    if (visible_) std::fputs("\r\033[K", stderr);
    visible_ = false;
  }

  void Finish() {
    Clear();
    std::fprintf(stderr, "%s\n", Line(true).c_str());
  }

 private:
  std::string Line(bool final) const {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line = "zarkun_volume: " + std::to_string(skipped_ + done_) + " of " +
                       std::to_string(total_) + " slices";
    if (skipped_ != 0) line += " (" + std::to_string(skipped_) + " skipped)";
    line += ", " + scan::Duration(elapsed) + " elapsed";
    if (final) return line;
    const std::size_t left = total_ - skipped_ - done_;
    if (done_ == 0) return line + ", time left not yet known";
    const double seconds_left = elapsed / static_cast<double>(done_) * static_cast<double>(left);
    return line + ", about " + scan::Duration(seconds_left) + " left";
  }

  std::size_t total_, skipped_, done_ = 0;
  Clock::time_point start_, shown_;
  bool tty_, visible_ = false;
};

// ---------------------------------------------------------------------------------------
// Running the slices

struct Running {
  pid_t pid;
  const Slice* slice;
  std::FILE* out;  // the program's standard output and error, captured
  std::FILE* err;
  int write_error;  // errno of handing a scan row's sinogram to the program, or 0
};

std::string SliceName(const Slice& slice) {
  return slice.label.empty() ? slice.sinogram : slice.label;
}

std::string ReadAll(std::FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) != 0;) text.append(buffer, n);
  std::fclose(f);
  return text;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

class Runner {
 public:
  // feed gives the sinograms of a scan's rows (slices with a row); nullptr for files.
  Runner(std::string program, std::vector<std::string> arguments, int jobs, ScanFeed* feed)
      : program_(std::move(program)), arguments_(std::move(arguments)), jobs_(jobs), feed_(feed) {}

  // Runs the slices; returns the exit status of zarkun_volume.
  int Run(const std::vector<const Slice*>& todo, Progress& progress) {
    sigset_t watched;
    sigemptyset(&watched);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&watched, s);
    // A handler of its own keeps SIGCHLD from being discarded while it is blocked.
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigaction(SIGCHLD, &action, nullptr);
    sigprocmask(SIG_BLOCK, &watched, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::size_t next = 0;
    int interrupted = 0;
    for (;;) {
      while (!failure_ && !interrupted && running_.size() < static_cast<std::size_t>(jobs_) &&
             next < todo.size()) {
        Start(*todo[next++]);
      }
      if (running_.empty()) break;
      const timespec second = {1, 0};
      const int caught = sigtimedwait(&watched, nullptr, &second);
      if (caught == SIGINT || caught == SIGTERM || caught == SIGHUP) {
        if (!interrupted) {
          for (const Running& r : running_) kill(r.pid, SIGTERM);
        }
        interrupted = caught;
      }
      for (int status; ;) {
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) break;
        Finish(pid, status, interrupted != 0, progress);
      }
      progress.Show(false);
    }
    progress.Finish();
    if (interrupted) {
      std::fputs("zarkun_volume: interrupted; the slices done are kept.\n", stderr);
      return 128 + interrupted;
    }
    if (failure_) {
      std::fprintf(stderr, "%s\n", failure_->c_str());
      return 1;
    }
    return 0;
  }

 private:
  void Start(const Slice& slice) {
    Running r{0, &slice, std::tmpfile(), std::tmpfile(), 0};
    if (!r.out || !r.err) {
      if (r.out) std::fclose(r.out);
      if (r.err) std::fclose(r.err);
      failure_ = SliceName(slice) + " : can not capture the output of " + program_ + ".";
      return;
    }
    // A scan's row: its sinogram, computed before the program starts, goes to the
    // program's standard input ("zarkun - ...").
    const double* samples = nullptr;
    int pipe_fds[2] = {-1, -1};
    if (slice.row >= 0) {
      try {
        samples = feed_->Row(slice.row);
      } catch (const std::bad_alloc&) {
        failure_ = SliceName(slice) + " : not enough memory for its sinograms (try a smaller --memory).";
      } catch (const std::exception& e) {
        failure_ = e.what();
      }
      if (!failure_ && pipe2(pipe_fds, O_CLOEXEC) != 0) {
        failure_ = SliceName(slice) + " : can not make a pipe: " + std::strerror(errno) + ".";
      }
      if (failure_) {
        std::fclose(r.out);
        std::fclose(r.err);
        return;
      }
    }
    // Only the slice's own program gets these files.
    fcntl(fileno(r.out), F_SETFD, FD_CLOEXEC);
    fcntl(fileno(r.err), F_SETFD, FD_CLOEXEC);
    std::vector<std::string> args;
    args.push_back(program_);
    args.push_back(slice.sinogram);
    args.insert(args.end(), arguments_.begin(), arguments_.end());
    // zarkun writes the tomogram under a temporary name and renames it when complete,
    // so a tomogram that exists is whole.
    args.push_back(NotAnOption(slice.tomogram));
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipe_fds[0] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, fileno(r.out), 1);
    posix_spawn_file_actions_adddup2(&actions, fileno(r.err), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGCHLD, SIGPIPE}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int error =
        posix_spawn(&r.pid, program_.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[0] >= 0) close(pipe_fds[0]);
    if (error != 0) {
      if (pipe_fds[1] >= 0) close(pipe_fds[1]);
      std::fclose(r.out);
      std::fclose(r.err);
      failure_ = SliceName(slice) + " : can not run " + program_ + ": " + std::strerror(error) + ".";
      return;
    }
    if (pipe_fds[1] >= 0) {
      // Blocks until the program has read it all; a program that ends first (a bad
      // argument) makes the write fail with EPIPE, and its own message is reported.
      errno = 0;
      if (!scan::WriteSinogramTo(pipe_fds[1], feed_->N(), feed_->M(), samples)) {
        r.write_error = errno != 0 ? errno : EIO;
      }
      close(pipe_fds[1]);
    }
    running_.push_back(r);
  }

  void Finish(pid_t pid, int status, bool interrupted, Progress& progress) {
    const auto it = std::find_if(running_.begin(), running_.end(),
                                 [pid](const Running& r) { return r.pid == pid; });
    if (it == running_.end()) return;
    const Running r = *it;
    running_.erase(it);
    const std::string out = Trimmed(ReadAll(r.out));
    std::string err = Trimmed(ReadAll(r.err));
    const Slice& slice = *r.slice;

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && r.write_error != 0 && !interrupted) {
      // The program did not take the whole sinogram, yet reported success: its tomogram
      // is not kept, or a later run would skip it.
      std::error_code ec;
      fs::remove(slice.tomogram, ec);
      RecordFailure(slice, "can not hand the sinogram to " + program_ + ": " +
                               std::strerror(r.write_error) + ".");
      return;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      progress.SliceDone();
      progress.Clear();
      std::printf("%s\t%s\n", slice.tomogram.c_str(), out.c_str());
      std::fflush(stdout);
      progress.Show(true);
      return;
    }
    if (interrupted) return;
    if (err.empty()) {
      err = WIFSIGNALED(status)
                ? program_ + " ended by signal " + std::to_string(WTERMSIG(status)) + "."
                : program_ + " ended with exit status " + std::to_string(WEXITSTATUS(status)) + ".";
    }
    RecordFailure(slice, err);
  }

  void RecordFailure(const Slice& slice, const std::string& message) {
    if (!failure_) failure_ = SliceName(slice) + " : " + message;
  }

  std::string program_;
  std::vector<std::string> arguments_;
  int jobs_;
  ScanFeed* feed_;
  std::vector<Running> running_;
  std::optional<std::string> failure_;
};

// ---------------------------------------------------------------------------------------
// r0/dr "auto"

// The rotation axis of the stack, found once on up to five sinograms spread over all
// of it (not only the slices of --first and --last, so that every part of a divided run
// uses the same value), as zarkun_center formats it.
std::string FindOffset(const Options& o) {
  Options whole = o;
  whole.first.reset();
  whole.last.reset();
  const std::vector<Slice> all = FindSlices(whole);
  const std::size_t n = all.size();
  std::vector<std::size_t> picked;
  for (std::size_t i = 1; i <= 5; ++i) {
    const std::size_t at = std::min(n - 1, i * n / 6);
    if (picked.empty() || picked.back() != at) picked.push_back(at);
  }
  std::vector<centre::Sinogram> sinograms(picked.size());
  std::vector<const centre::Sinogram*> pointers;
  std::string names;
  for (std::size_t k = 0; k < picked.size(); ++k) {
    const Slice& slice = all[picked[k]];
    std::string message;
    if (!centre::ReadSinogram(slice.sinogram, &sinograms[k], &message)) {
      Fail(slice.sinogram + " : " + message);
    }
    if (sinograms[k].N != sinograms[0].N || sinograms[k].M != sinograms[0].M) {
      Fail(slice.sinogram + " : not the size of " + all[picked[0]].sinogram +
           " (r0/dr auto needs one size for the stack).");
    }
    pointers.push_back(&sinograms[k]);
    names += (k ? ", " : "") + slice.sinogram;
  }
  if (sinograms[0].N < centre::kMinSamples || sinograms[0].M < centre::kMinProjections) {
    Fail(all[picked[0]].sinogram + " : too small a sinogram to find the axis.");
  }
  const centre::Estimate estimate = centre::FindAxis(pointers);
  if (!estimate.found) Fail("r0/dr auto: " + estimate.message);
  const std::string value = centre::FormatOffset(estimate.offset);
  std::fprintf(stderr, "zarkun_volume: r0/dr auto = %s, found on %s\n", value.c_str(),
               names.c_str());
  return value;
}

// The same for a scan: up to five of its detector rows, at 1/6 .. 5/6 of all of them.
std::string FindScanOffset(const Options& o, scan::Scan& input) {
  const std::int64_t n = input.rows(), N = input.columns(), M = input.projections();
  if (N < centre::kMinSamples || M < centre::kMinProjections) {
    Fail(o.sinograms + " : too small a sinogram to find the axis.");
  }
  if (N > (1 << 30) || M > (1 << 30)) Fail(o.sinograms + " : too large a sinogram to find the axis.");
  std::vector<std::int64_t> picked;
  for (std::int64_t i = 1; i <= 5; ++i) {
    const std::int64_t at = std::min(n - 1, i * n / 6);
    if (picked.empty() || picked.back() != at) picked.push_back(at);
  }
  std::vector<centre::Sinogram> sinograms(picked.size());
  std::vector<const centre::Sinogram*> pointers;
  std::string names;
  try {
    for (std::size_t k = 0; k < picked.size(); ++k) {
      sinograms[k].N = static_cast<int>(N);
      sinograms[k].M = static_cast<int>(M);
      sinograms[k].samples.resize(static_cast<std::size_t>(N * M));
      input.ReadSinograms(picked[k], 1, sinograms[k].samples.data());
      pointers.push_back(&sinograms[k]);
      names += (k ? ", " : "") + std::to_string(picked[k]);
    }
  } catch (const std::bad_alloc&) {
    Fail(o.sinograms + " : not enough memory to find the axis.");
  } catch (const std::exception& e) {
    Fail(e.what());
  }
  const centre::Estimate estimate = centre::FindAxis(pointers);
  if (!estimate.found) Fail("r0/dr auto: " + estimate.message);
  const std::string value = centre::FormatOffset(estimate.offset);
  std::fprintf(stderr, "zarkun_volume: r0/dr auto = %s, found on row%s %s\n", value.c_str(),
               picked.size() == 1 ? "" : "s", names.c_str());
  return value;
}

// t0 "auto": the t0 of a scan's angles, as zarkun_sino prints it; sinogram files hold
// no angles, and their projection 0 is taken as angle 0.
std::string AutoT0(const scan::Scan* input) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g", input ? input->angles().t0 : 0.0);
  std::fprintf(stderr, "zarkun_volume: t0 auto = %s%s\n", text,
               input ? ", from the scan's angles" : " (sinogram files hold no angles)");
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  const std::string program = FindProgram(o.program);
  std::optional<scan::Scan> input;  // a measured scan, or sinogram files
  std::vector<Slice> slices;
  if (IsScanInput(o)) {
    o.scan.input = o.sinograms;
    try {
      input.emplace(o.scan);
    } catch (const std::bad_alloc&) {
      Fail(o.sinograms + " : not enough memory to open the scan.");
    } catch (const std::exception& e) {
      Fail(e.what());
    }
    try {
      scan::CheckStripeWindows(o.rings, input->projections(), input->columns());
    } catch (const scan::Error& e) {
      Fail(o.sinograms + " : " + e.what() + ".");
    }
    slices = ScanSlices(o, *input);
    for (const std::string& note : input->notes()) {
      std::fprintf(stderr, "zarkun_volume: %s\n", note.c_str());
    }
  } else {
    if (o.scan_options) Fail("--flat, --dark, --angles, --memory and --rings apply only to a scan.");
    slices = FindSlices(o);
  }

  std::vector<const Slice*> todo;
  std::vector<fs::path> created;  // output directories this run made
  std::error_code ec;
  for (const Slice& s : slices) {
    if (fs::exists(s.tomogram, ec)) continue;  // complete: only renamed when done
    const fs::path dir = fs::path(s.tomogram).parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
      // Another machine working on the same stack may create it at the same time.
      std::error_code create_ec;
      for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
        created.push_back(d);
      }
      fs::create_directories(dir, create_ec);
      if (!fs::is_directory(dir, ec)) {
        Fail(dir.string() + " : can not create the directory (" + create_ec.message() + ").");
      }
    }
    todo.push_back(&s);
  }
  RemoveStaleTemporaries(slices);

  if (o.arguments[1] == "auto" && !todo.empty()) {
    o.arguments[1] = input ? FindScanOffset(o, *input) : FindOffset(o);
  }
  if (o.arguments[2] == "auto") o.arguments[2] = AutoT0(input ? &*input : nullptr);

  Progress progress(slices.size(), slices.size() - todo.size());
  const std::size_t wanted = o.jobs ? o.jobs : DefaultJobs(program);
  const int jobs = static_cast<int>(std::max<std::size_t>(1, std::min(wanted, todo.size())));
  std::optional<ScanFeed> feed;
  if (input) feed.emplace(*input, o.memory_mb, todo.empty() ? 0 : todo.back()->row, o.rings);
  Runner runner(program, o.arguments, jobs, feed ? &*feed : nullptr);
  const int status = runner.Run(todo, progress);
  if (feed && feed->clamped() != 0) {
    std::fprintf(stderr,
                 "zarkun_volume: %lld samples clamped (transmission not above 1e-6, or not a "
                 "number).\n",
                 static_cast<long long>(feed->clamped()));
  }
  if (feed && o.rings.method != scan::Rings::Method::kNone) {
    const scan::StripeReport& r = feed->stripes();
    std::fprintf(stderr,
                 "zarkun_volume: stripes %s: %lld full, %lld partial, %lld unresponsive "
                 "columns, the strongest %.3g.\n",
                 o.rings.method == scan::Rings::Method::kVo ? "removed" : "found before the filter",
                 static_cast<long long>(r.full), static_cast<long long>(r.partial),
                 static_cast<long long>(r.dead), r.strongest);
  }
  // A run that failed (a bad argument fails every slice) leaves no empty directory of
  // its own making; rmdir keeps any that holds a file.
  if (status != 0) {
    for (const fs::path& d : created) rmdir(d.c_str());
  }
  return status;
}
