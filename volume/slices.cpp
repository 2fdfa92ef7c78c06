#include "volume/slices.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/replace.hpp"
#include "scan/scan.hpp"
#include "scan/sinogram.hpp"

namespace volume {

namespace fs = std::filesystem;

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
      slices.push_back({static_cast<long>(n), NotAnOption(in->Path(n)), "", -1, "", ""});
      names.push_back(name);
    }
    if (slices.empty()) Fail(o.sinograms + " : no sinogram matches.");
  } else {
    if (!fs::exists(o.sinograms, ec)) Fail(o.sinograms + ": no such file or directory.");
    if (!fs::is_directory(o.sinograms, ec)) {
      Fail(o.sinograms + " : not a directory nor a numbered pattern (such as sino_%04d.dat).");
    }
    std::vector<std::string> others;  // files that are not sinograms
    for (const fs::directory_entry& entry : fs::directory_iterator(o.sinograms, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".") || IsTiffName(name) || !entry.is_regular_file(entry_ec)) continue;
      const std::string path = (fs::path(o.sinograms) / name).string();
      if (name == scan::kScanFactsName) continue;  // zarkun_sino's note on the scan
      if (!LooksLikeSinogram(path)) {
        others.push_back(name);
        continue;
      }
      slices.push_back({0, NotAnOption(path), "", -1, "", ""});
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

namespace {

// The process whose id is digits (of a ".part" name) is gone from this host.
bool ProcessGone(const std::string& digits) {
  if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  return platform::ProcessGone(std::stol(digits));
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

bool AbandonedTemporary(const std::string& name, const std::string& host, std::string* target) {
  if (name.size() < 2 || name[0] != '.') return false;
  long pid = 0;
  if (platform::ParseTemporaryName(name, target, &pid)) return platform::ProcessGone(pid);
  if (name.ends_with(".part")) {
    // ".<tomogram>.<host>.<pid>.part", of earlier versions of this program: only this
    // host can tell whether the writer is gone.
    const std::size_t pid_dot = name.rfind('.', name.size() - 6);
    const std::size_t host_dot =
        pid_dot == std::string::npos || pid_dot == 0 ? std::string::npos : name.rfind('.', pid_dot - 1);
    if (host_dot == std::string::npos || host_dot < 2) return false;
    *target = name.substr(1, host_dot - 1);
    return !host.empty() && name.compare(host_dot + 1, pid_dot - host_dot - 1, host) == 0 &&
           ProcessGone(name.substr(pid_dot + 1, name.size() - 5 - pid_dot - 1));
  }
  return false;
}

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
  const std::string host = HostName();
  int removed = 0;
  for (auto& [dir, stack] : by_directory) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      std::string target;
      if (!AbandonedTemporary(name, host, &target)) continue;
      // A zarkun temporary carries the stem of its tomogram, a ".part" file the name.
      if ((name.ends_with(".tmp") ? stack.stems : stack.names).count(target) == 0) continue;
      std::error_code remove_ec;
      if (fs::remove(entry.path(), remove_ec)) ++removed;
    }
  }
  if (removed != 0) {
    std::fprintf(stderr, "zarkun_volume: removed %d temporary file%s of killed runs.\n", removed,
                 removed == 1 ? "" : "s");
  }
}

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
  if (scan::IsScanFolder(o.sinograms)) return true;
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
    Slice s{row, "-", "", row, o.sinograms + " row " + std::to_string(row), ""};
    s.tomogram = out ? out->Path(row) : (fs::path(o.tomograms) / named.Path(row)).string();
    slices.push_back(std::move(s));
  }
  if (slices.empty()) {
    Fail(o.sinograms + " : no detector row in the range of --first and --last (rows 0 to " +
         std::to_string(rows - 1) + ").");
  }
  return slices;
}


}  // namespace volume
