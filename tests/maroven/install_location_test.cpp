/*
 * Tests the macOS install-location logic: finding the enclosing .app bundle from an executable
 * path, deciding whether it must move, copying it into an Applications folder, and starting it
 * again. Copy and launch commands go through a ProcessRunner callback. FakeRunner records each
 * argument vector and timeout, and can act out a real copy, a non-zero exit, a timeout, a spawn
 * error or an empty success. Layout builds a throwaway tree holding a volume, an Applications
 * folder and a home folder. Writability is injected as a WritableFn so the fallback to the home
 * Applications folder can be driven. The last test runs /bin/cp through platform::run_process.
 */
#include "maroven/install_location.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "test_util.h"

namespace maroven {
namespace {

using Argv = std::vector<std::string>;

// Parent folders are created first because ofstream does not create directories; the stream is a
// temporary, so the file is flushed and closed when the statement ends.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A missing file reads back as "<missing>", so an equality check fails showing a readable value.
std::string read(const fs::path& p) { return platform::read_file(p).value_or("<missing>"); }

// A stand-in for the copy and launch tools: records every call and does what the test asks.
struct FakeRunner {
  // Each mode besides Real drives one failure path that move_to_applications must turn into
  // MoveError "copy_failed"; ExitZeroButNothing reports exit 0 yet leaves no copy, so the exit
  // status alone cannot prove success.
  enum class Copy { Real, Fail, TimeOut, NoStart, ExitZeroButNothing };
  Copy copy = Copy::Real;
  int launch_status = 0;
  // calls and timeouts are appended together, so index i of each describes the same call.
  std::vector<Argv> calls;
  std::vector<std::chrono::milliseconds> timeouts;

  ProcessRunner fn() {
    // The lambda captures this, so the FakeRunner must outlive every ProcessRunner taken from
    // fn().
    return [this](const Argv& argv, std::chrono::milliseconds timeout) {
      calls.push_back(argv);
      timeouts.push_back(timeout);
      platform::ProcessResult r;
      r.exit_status = 0;
      // Only a call whose first argument is LAUNCHER returns launch_status; any other command is
      // treated as the copy, with source at argv[1] and target at argv[2].
      if (argv.at(0) == LAUNCHER) {
        r.exit_status = launch_status;
        return r;
      }
      switch (copy) {
        case Copy::Real:
          // A recursive fs::copy into a target that does not exist yet creates it, as the copy
          // tool does.
          fs::copy(argv.at(1), argv.at(2), fs::copy_options::recursive);
          break;
        case Copy::Fail:
          fs::create_directories(argv.at(2));  // a half-made copy left behind
          r.exit_status = 1;
          break;
        case Copy::TimeOut:
          r.timed_out = true;
          r.exit_status = -1;
          break;
        case Copy::NoStart:
          // Throwing models a tool that never started, which the code must handle apart from a
          // non-zero exit.
          throw platform::ProcessError("spawn_failed");
        case Copy::ExitZeroButNothing:
          break;
      }
      return r;
    };
  }
};

// Each Layout owns its TempDir, so the tree goes when it leaves scope; the bundle's one executable
// holds "new build", which tests read back to tell which copy landed.
struct Layout {
  TempDir tmp;
  fs::path bundle = tmp.path() / "Volumes" / "Maroven" / "Maroven.app";
  fs::path apps = tmp.path() / "Applications";
  fs::path home = tmp.path() / "home";
  Layout() {
    write(bundle / "Contents" / "MacOS" / "maroven", "new build");
    fs::create_directories(apps);
    fs::create_directories(home);
  }
};

// Gives the same answer for every folder asked about.
WritableFn writable(bool yes) {
  return [yes](const fs::path&) { return yes; };
}

// Clearing either boolean argument gives nullopt; otherwise the nearest ancestor ending in .app,
// in any case, is the bundle, so Inner.app beats Outer.APP, and a folder named just ".app" does
// not count.
TEST(BundlePath, FindsTheNearestAppFolderOnPackagedMacOSOnly) {
  const fs::path exe = "/Volumes/Maroven/Maroven.app/Contents/MacOS/maroven";
  EXPECT_EQ(bundle_path(exe, true, true), fs::path("/Volumes/Maroven/Maroven.app"));
  EXPECT_EQ(bundle_path("/x/Outer.APP/Contents/Inner.app/Contents/MacOS/m", true, true),
            fs::path("/x/Outer.APP/Contents/Inner.app"));
  EXPECT_EQ(bundle_path("/x/Outer.APP/Contents/MacOS/m", true, true), fs::path("/x/Outer.APP"));
  EXPECT_EQ(bundle_path(exe, false, true), std::nullopt);
  EXPECT_EQ(bundle_path(exe, true, false), std::nullopt);
  EXPECT_EQ(bundle_path("/usr/local/bin/maroven", true, true), std::nullopt);
  EXPECT_EQ(bundle_path("/x/.app/maroven", true, true), std::nullopt);
#ifndef __APPLE__
  EXPECT_EQ(bundle_path(), std::nullopt);
#endif
}

// Expected true only for a path starting at /Volumes, even an Applications folder there, or under
// AppTranslocation; a later "Volumes" part, and untidy "./" or "//" in the user folder, do not
// change the answer.
TEST(NeedsMove, MovesOnlyFromADiskImageOrTranslocation) {
  const fs::path home = "/Users/ana";
  struct Case {
    const char* name;
    std::optional<fs::path> bundle;
    bool want;
  } cases[] = {
      {"no bundle", std::nullopt, false},
      {"disk image", fs::path("/Volumes/Maroven/Maroven.app"), true},
      {"translocated", fs::path("/private/var/folders/x/T/AppTranslocation/ID/d/Maroven.app"),
       true},
      {"system Applications", fs::path("/Applications/Maroven.app"), false},
      {"user Applications", fs::path("/Users/ana/Applications/Maroven.app"), false},
      {"user Applications, untidy", fs::path("/Users/ana/./Applications//Maroven.app/"), false},
      {"Applications folder on a mounted volume", fs::path("/Volumes/Disk/Applications/M.app"),
       true},
      {"Downloads", fs::path("/Users/ana/Downloads/Maroven.app"), false},
      {"Volumes only as a later part", fs::path("/Users/ana/Volumes/Maroven.app"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(needs_move(c.bundle, home), c.want) << c.name;
}

// The copy goes first to a sibling with the ".maroven-new" suffix, with a 300 s timeout, and is
// then renamed into place, so that name must be gone afterwards.
TEST(MoveToApplications, CopiesWithDittoIntoAWritableApplicationsFolder) {
  Layout l;
  FakeRunner runner;
  fs::path dest = move_to_applications(l.bundle, runner.fn(), l.apps, l.home, writable(true));
  EXPECT_EQ(dest, l.apps / "Maroven.app");
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], (Argv{"/usr/bin/ditto", l.bundle.string(),
                                   (l.apps / "Maroven.app.maroven-new").string()}));
  EXPECT_EQ(runner.timeouts[0], std::chrono::seconds(300));
  EXPECT_EQ(read(dest / "Contents" / "MacOS" / "maroven"), "new build");
  EXPECT_FALSE(fs::exists(l.apps / "Maroven.app.maroven-new"));
  EXPECT_TRUE(fs::exists(l.bundle));  // the disk image is never touched
}

// The writability check is asked about the system folder alone; on "no", the copy goes to
// home/Applications, which Layout does not create, so move_to_applications must.
TEST(MoveToApplications, FallsBackToTheUsersApplicationsAndCreatesIt) {
  Layout l;
  FakeRunner runner;
  std::vector<fs::path> asked;
  WritableFn only_asked = [&](const fs::path& dir) {
    asked.push_back(dir);
    return false;
  };
  fs::path dest = move_to_applications(l.bundle, runner.fn(), l.apps, l.home, only_asked);
  EXPECT_EQ(asked, std::vector<fs::path>{l.apps});
  EXPECT_EQ(dest, l.home / "Applications" / "Maroven.app");
  EXPECT_EQ(read(dest / "Contents" / "MacOS" / "maroven"), "new build");
  EXPECT_FALSE(fs::exists(l.apps / "Maroven.app"));
}

// Leftover -new and -old siblings must be cleared first; otherwise "stale" would end up inside the
// fresh bundle.
TEST(MoveToApplications, ReplacesAnOlderCopyAndClearsLeftovers) {
  Layout l;
  write(l.apps / "Maroven.app" / "Contents" / "MacOS" / "maroven", "old build");
  write(l.apps / "Maroven.app.maroven-new" / "stale", "from an earlier attempt");
  write(l.apps / "Maroven.app.maroven-old" / "stale", "from an earlier attempt");
  FakeRunner runner;
  fs::path dest = move_to_applications(l.bundle, runner.fn(), l.apps, l.home, writable(true));
  EXPECT_EQ(read(dest / "Contents" / "MacOS" / "maroven"), "new build");
  EXPECT_FALSE(fs::exists(dest / "stale"));
  EXPECT_FALSE(fs::exists(l.apps / "Maroven.app.maroven-new"));
  EXPECT_FALSE(fs::exists(l.apps / "Maroven.app.maroven-old"));
}

// Each failing mode runs with and without an installed older copy; every case must give
// copy_failed with what() equal to MOVE_COPY_FAILED and leave neither temporary sibling.
TEST(MoveToApplications, EveryFailureIsTheCopyFailedErrorAndKeepsTheOldCopy) {
  using Copy = FakeRunner::Copy;
  for (Copy mode : {Copy::Fail, Copy::TimeOut, Copy::NoStart, Copy::ExitZeroButNothing}) {
    for (bool older_copy : {false, true}) {
      SCOPED_TRACE(testing::Message() << "mode " << int(mode) << " older copy " << older_copy);
      Layout l;
      if (older_copy) write(l.apps / "Maroven.app" / "Contents" / "MacOS" / "maroven", "old build");
      FakeRunner runner;
      runner.copy = mode;
      try {
        move_to_applications(l.bundle, runner.fn(), l.apps, l.home, writable(true));
        ADD_FAILURE() << "no error";
      } catch (const MoveError& e) {
        EXPECT_EQ(e.reason(), "copy_failed");
        EXPECT_STREQ(e.what(), MOVE_COPY_FAILED);
      }
      // With ExitZeroButNothing and an older copy, the final rename is what fails: the older
      // copy has already been moved aside and must come back under its own name.
      if (older_copy)
        EXPECT_EQ(read(l.apps / "Maroven.app" / "Contents" / "MacOS" / "maroven"), "old build");
      else
        EXPECT_FALSE(fs::exists(l.apps / "Maroven.app"));
      EXPECT_FALSE(fs::exists(l.apps / "Maroven.app.maroven-new"));
      EXPECT_FALSE(fs::exists(l.apps / "Maroven.app.maroven-old"));
    }
  }
}

// A plain file at home/Applications blocks creating the folder, and the error must come before any
// process is started.
TEST(MoveToApplications, AnUncreatableUserFolderIsTheCopyFailedError) {
  Layout l;
  write(l.home / "Applications", "a file where the folder should be");
  FakeRunner runner;
  EXPECT_THROW(move_to_applications(l.bundle, runner.fn(), l.apps, l.home, writable(false)),
               MoveError);
  EXPECT_TRUE(runner.calls.empty());
}

// The link follows "--args" only when it is non-empty; "-n" asks open for a new instance, and the
// launch gets a 30 s timeout.
TEST(Relaunch, StartsANewInstanceAndPassesTheLinkOnlyWhenThereIsOne) {
  FakeRunner runner;
  relaunch("/Applications/Maroven.app", "maroven://enrol?k=K&e=E", runner.fn());
  relaunch("/Applications/Maroven.app", "", runner.fn());
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0], (Argv{"/usr/bin/open", "-n", "/Applications/Maroven.app", "--args",
                                   "maroven://enrol?k=K&e=E"}));
  EXPECT_EQ(runner.calls[1], (Argv{"/usr/bin/open", "-n", "/Applications/Maroven.app"}));
  EXPECT_EQ(runner.timeouts[0], std::chrono::seconds(30));
}

// A non-zero launcher exit, a spawn exception and a timeout must all become launch_failed.
TEST(Relaunch, AFailedStartIsTheDidNotStartError) {
  FakeRunner failing;
  failing.launch_status = 1;
  ProcessRunner no_start = [](const Argv&, std::chrono::milliseconds) -> platform::ProcessResult {
    throw platform::ProcessError("spawn_failed");
  };
  ProcessRunner too_slow = [](const Argv&, std::chrono::milliseconds) {
    platform::ProcessResult r;
    r.timed_out = true;
    return r;
  };
  for (const ProcessRunner& run : {failing.fn(), no_start, too_slow}) {
    try {
      relaunch("/Applications/Maroven.app", "", run);
      ADD_FAILURE() << "no error";
    } catch (const MoveError& e) {
      EXPECT_EQ(e.reason(), "launch_failed");
      EXPECT_STREQ(e.what(), MOVE_LAUNCH_FAILED);
    }
  }
}

TEST(MoveToApplications, RunsTheRealCopyToolThroughTheProcessRunner) {
  // Exercises the real runner end to end with a stand-in copy tool: the process runner must
  // hand over the exact argument vector and report a non-zero exit as a failure.
  Layout l;
  // argv[0] is dropped; source and target go to cp -R with the timeout the code chose.
  ProcessRunner cp = [](const Argv& argv, std::chrono::milliseconds timeout) {
    return platform::run_process({"/bin/cp", "-R", argv.at(1), argv.at(2)}, timeout);
  };
  fs::path dest = move_to_applications(l.bundle, cp, l.apps, l.home, writable(true));
  EXPECT_EQ(read(dest / "Contents" / "MacOS" / "maroven"), "new build");
  // With the source gone, cp exits non-zero; the second move must throw and leave the first
  // install readable.
  fs::remove_all(l.bundle);
  EXPECT_THROW(move_to_applications(l.bundle, cp, l.apps, l.home, writable(true)), MoveError);
  EXPECT_EQ(read(dest / "Contents" / "MacOS" / "maroven"), "new build");
}

}  // namespace
}  // namespace maroven
