// Tomograms are replaced whole or not at all. Runs of both programs, and of the volume
// command, are killed at random instants, many of them while the file is being written;
// afterwards the tomogram is always either the old file or the complete new one, byte for
// byte. SIGINT and SIGTERM also leave no temporary file behind; a volume run killed again
// and again and then run to the end gives the stack of an uninterrupted run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "run_program.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ReadFile;
using testing_support::Result;
using testing_support::RunProgram;
using testing_support::TempDir;
using testing_support::kZarkun;
using testing_support::kZarkunMt;

using Clock = std::chrono::steady_clock;

// Starts program with args in a process group of its own, output to /dev/null.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    setenv("CBP_THREADS", "2", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

void SleepFor(double seconds) {
  const timespec t = {static_cast<time_t>(seconds),
                      static_cast<long>((seconds - static_cast<long>(seconds)) * 1e9)};
  nanosleep(&t, nullptr);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Hidden files in directory: temporary files left behind.
std::vector<std::string> Hidden(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    const std::string name = entry.path().filename().string();
    if (name[0] == '.') names.push_back(name);
  }
  return names;
}

void RemoveHidden(const std::string& directory) {
  for (const std::string& name : Hidden(directory)) fs::remove(directory + "/" + name);
}

// A noisy sinogram whose tomogram takes a fair share of the run to write: 512 x 512 at 16
// bits from 24 projections.
std::string MakeSinogram(const TempDir& dir, const std::string& name, int seed) {
  const std::string path = dir / name;
  const Result r = RunProgram(ZARKUN_PHANTOM, {"512", "24", path, "--photons", "1e3", "--seed",
                                               std::to_string(seed)});
  EXPECT_EQ(r.status, 0) << r.err;
  return path;
}

TEST(Replace, KilledRunsLeaveTheOldOrTheNewTomogram) {
  TempDir dir;
  const std::string sinogram = MakeSinogram(dir, "sino", 1);
  const std::string older = MakeSinogram(dir, "older", 2);
  std::mt19937 random(20261217);
  for (const std::string& program : {kZarkun, kZarkunMt}) {
    SCOPED_TRACE(program);
    const std::vector<std::string> args = {sinogram, "1", "-255.5", "0", "16", dir / "out.tif"};
    // The old tomogram, the new one, and how long a run takes.
    ASSERT_EQ(RunProgram(program, {older, "1", "-255.5", "0", "8", dir / "old.tif"}).status, 0);
    const std::string old_file = ReadFile(dir / "old.tif");
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(RunProgram(program, args).status, 0);
    const double run = Seconds(Clock::now() - start);
    const std::string new_file = ReadFile(dir / "out.tif");
    ASSERT_NE(old_file, new_file);

    int olds = 0, news = 0;
    for (const int signal_number : {SIGKILL, SIGINT, SIGTERM}) {
      const int runs = signal_number == SIGKILL ? 120 : 40;
      for (int k = 0; k < runs; ++k) {
        fs::copy_file(dir / "old.tif", dir / "out.tif", fs::copy_options::overwrite_existing);
        // Half of the instants anywhere in the run, half in its last 40 %, where the
        // file is written.
        std::uniform_real_distribution<double> anywhere(0, 1.1 * run), late(0.6 * run, 1.1 * run);
        const double delay = k % 2 ? anywhere(random) : late(random);
        const pid_t pid = Spawn(program, args);
        SleepFor(delay);
        kill(pid, signal_number);
        int status;
        waitpid(pid, &status, 0);
        const std::string now = ReadFile(dir / "out.tif");
        ASSERT_TRUE(now == old_file || now == new_file)
            << "signal " << signal_number << " after " << delay << " s: " << now.size() << " bytes";
        (now == old_file ? olds : news) += 1;
        if (signal_number == SIGKILL) {
          RemoveHidden(dir.path());  // only SIGKILL may leave the temporary file
        } else {
          ASSERT_EQ(Hidden(dir.path()), std::vector<std::string>{})
              << "signal " << signal_number << " after " << delay << " s";
        }
      }
    }
    // Both outcomes occur: the kills fell before and after the rename.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
  }
}

TEST(Replace, VolumeKilledAndRunAgainGivesTheUninterruptedStack) {
  TempDir dir;
  fs::create_directories(dir / "stack");
  for (int i = 0; i < 6; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "stack/s_%02d.dat", i);
    const Result r = RunProgram(ZARKUN_PHANTOM, {"256", "90", dir / name, "--photons", "1e4",
                                                 "--seed", std::to_string(i + 1)});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  auto args = [&](const std::string& out) {
    return std::vector<std::string>{"-j", "2", dir / "stack", "1", "-127.5", "0", "-0.1",
                                    "0.0001", "16", out};
  };
  const Clock::time_point start = Clock::now();
  const Result reference = RunProgram(ZARKUN_VOLUME, args(dir / "ref"));
  ASSERT_EQ(reference.status, 0) << reference.err;
  const double run = Seconds(Clock::now() - start);

  std::mt19937 random(17);
  std::uniform_real_distribution<double> instant(0, run);
  for (int k = 0; k < 12; ++k) {
    const pid_t pid = Spawn(ZARKUN_VOLUME, args(dir / "out"));
    SleepFor(instant(random));
    kill(-pid, SIGKILL);  // the whole process group, as a scheduler does
    int status;
    waitpid(pid, &status, 0);
    SleepFor(0.02);  // the group's other processes are gone by now
  }
  const Result last = RunProgram(ZARKUN_VOLUME, args(dir / "out"));
  ASSERT_EQ(last.status, 0) << last.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "ref")) {
    names.push_back(entry.path().filename().string());
  }
  ASSERT_EQ(names.size(), 6u);
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(dir / "out/" + name), ReadFile(dir / "ref/" + name)) << name;
  }
  EXPECT_EQ(Hidden(dir / "out"), std::vector<std::string>{});
}

}  // namespace
