#include "volume/volume.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "scan/angles.hpp"
#include "scan/scan.hpp"
#include "volume/axis.hpp"
#include "volume/feed.hpp"
#include "volume/options.hpp"
#include "volume/run.hpp"
#include "volume/slices.hpp"

namespace volume {

namespace fs = std::filesystem;

namespace {

// Makes dir and the parents it lacks; adds to *created, parents first, those that this
// call made (not those another run made at the same time). Fails when dir is not a
// directory afterwards.
void MakeDirectories(const fs::path& dir, std::vector<fs::path>* created) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path d = dir; !d.empty() && !fs::exists(d, ec); d = d.parent_path()) {
    if (d == d.parent_path()) break;
    missing.push_back(d);
  }
  std::error_code create_ec;
  for (auto d = missing.rbegin(); d != missing.rend(); ++d) {
    if (fs::create_directory(*d, create_ec)) {
      created->push_back(*d);
    } else if (create_ec) {
      break;
    }
  }
  if (!fs::is_directory(dir, ec)) {
    Fail(dir.string() + " : can not create the directory (" + create_ec.message() + ").");
  }
}

// Takes back the directories this run made, deepest first, where they are still empty:
// rmdir keeps one that holds a file, of this run or of another that uses it.
void RemoveCreated(const std::vector<fs::path>& created) {
  for (auto d = created.rbegin(); d != created.rend(); ++d) rmdir(d->c_str());
}

int Run(int argc, char** argv, std::vector<fs::path>* created) {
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
    slices = ScanSlices(o, *input);
    for (const std::string& note : input->notes()) {
      std::fprintf(stderr, "zarkun_volume: %s\n", note.c_str());
    }
    if (input->angles().dropped_last) {
      std::fprintf(stderr, "zarkun_volume: %s\n", scan::kDroppedLastNote);
    }
  } else {
    if (o.scan_options) Fail("--flat, --dark, --angles and --memory apply only to a scan.");
    slices = FindSlices(o);
  }

  std::vector<const Slice*> todo;
  std::error_code ec;
  for (const Slice& s : slices) {
    if (fs::exists(s.tomogram, ec)) continue;  // complete: only renamed when done
    const fs::path dir = fs::path(s.tomogram).parent_path();
    // Another machine working on the same stack may create it at the same time.
    if (!dir.empty() && !fs::is_directory(dir, ec)) MakeDirectories(dir, created);
    todo.push_back(&s);
  }
  RemoveStaleTemporaries(slices);

  if (o.arguments[1] == "auto" && !todo.empty()) {
    const Axis axis = input ? FindScanOffset(o, *input) : FindOffset(o);
    o.arguments[1] = axis.value;
    if (axis.line) {
      for (Slice& s : slices) {
        s.offset = axis.At(static_cast<double>(input ? s.row : s.number));
      }
    }
  }
  if (o.arguments[2] == "auto") o.arguments[2] = AutoT0(input ? &*input : nullptr);

  const std::size_t wanted = o.jobs ? o.jobs : DefaultJobs(program);
  const int jobs = static_cast<int>(std::max<std::size_t>(1, std::min(wanted, todo.size())));
  std::optional<ScanFeed> feed;
  if (input) feed.emplace(*input, o.memory_mb, todo.empty() ? 0 : todo.back()->row);
  const int status =
      RunSlices(program, o.arguments, jobs, feed ? &*feed : nullptr, todo, slices.size());
  if (feed && feed->clamped() != 0) {
    std::fprintf(stderr,
                 "zarkun_volume: %lld samples clamped (transmission not above 1e-6, or not a "
                 "number).\n",
                 static_cast<long long>(feed->clamped()));
  }
  return status;
}

}  // namespace

int VolumeMain(int argc, char** argv) {
  std::vector<fs::path> created;  // output directories this run made
  int status;
  try {
    status = Run(argc, argv, &created);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "%s\n", failure.message.c_str());
    status = 1;
  }
  // A run that failed (a bad argument fails every slice, r0/dr auto finds no axis)
  // leaves no empty directory of its own making.
  if (status != 0) RemoveCreated(created);
  return status;
}

}  // namespace volume
