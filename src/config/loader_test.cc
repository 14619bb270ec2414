/*
 * Runs the unit-file loader against real files, links, FIFOs and directories in a temporary tree
 * made afresh for each test. Helpers write small YAML documents, pad them to exact sizes and turn
 * absolute paths back into relative ones for comparison. The tests cover which files are found and
 * in what order, which are rejected alone, and what makes the whole load fail. Many compare full
 * error texts, so changing a message or a layer of wrapping in the loader means changing them here
 * as well.
 */
#include "config/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "config/errors.h"
#include "config/unit_file_budget.h"

namespace hux::config {
namespace {

namespace fs = std::filesystem;

// Removes a tree through descriptors, so that paths longer than PATH_MAX go too.
void RemoveTreeAt(int parent, const char* name) {
  // A symbolic link or a plain file fails to open with these flags and is unlinked by name below,
  // so a link's target is never entered or emptied.
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = fdopendir(fd);
    // The names are collected before anything is deleted, because removing entries while the
    // stream is being read could disturb the listing.
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
      if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") {
        names.emplace_back(e->d_name);
      }
    }
    // Each level passes its own descriptor and a single name, so no path grows with depth. One
    // descriptor per level stays open until its children are gone.
    for (const std::string& n : names) RemoveTreeAt(dirfd(d), n.c_str());
    closedir(d);
    unlinkat(parent, name, AT_REMOVEDIR);
  } else {
    unlinkat(parent, name, 0);
  }
}

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the X characters in place, so it needs a writable string, and root_ is
    // taken only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "hux-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  // Only this first call passes a whole path; the levels below it are reached relative to their
  // parent's descriptor.
  void TearDown() override { RemoveTreeAt(AT_FDCWD, root_.c_str()); }

  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  // Creates missing parent directories and replaces an existing file. A failed ASSERT here leaves
  // only this helper, not the calling test.
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    const int fd = open(Path(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }

  // The target is stored as text and need not exist, which lets a test make a dangling link.
  void Link(const std::string& target, const std::string& rel) {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    ASSERT_EQ(symlink(target.c_str(), Path(rel).c_str()), 0) << rel;
  }

  // Both arguments are pasted in as raw YAML, so passing '' with its quotes yields an empty
  // command.
  static std::string Service(const std::string& name, const std::string& command = "/bin/true") {
    return "apiVersion: v1\nkind: Service\nmetadata: {name: " + name +
           "}\nspec:\n  exec: {command: " + command + "}\n";
  }
  static std::string Timer(const std::string& name, const std::string& calendar = "daily") {
    return "apiVersion: v1\nkind: Timer\nmetadata: {name: " + name +
           "}\nspec:\n  schedule: {onCalendar: " + calendar + "}\n  exec: {command: /bin/true}\n";
  }

  // doc followed by a comment that makes the file size bytes long.
  static std::string Padded(std::string doc, size_t size) {
    // The documents end in a newline, so the # starts a comment line. Resizing to size - 1 and
    // adding the newline gives exactly size bytes. The size must leave room for the document, or
    // resize() would cut it.
    doc += "#";
    doc.resize(size - 1, 'x');
    return doc + "\n";
  }

  // The rejected files, relative; each error must read
  // "load config <file>: <why>" and carry fixed.
  std::vector<std::string> RejectedFiles(const LoadResult& r, const std::string& why,
                                         const Error& fixed) const {
    // Fits only errors from reading or from the budget; parse and duplicate errors don't carry the
    // "load config" prefix.
    std::vector<std::string> files;
    for (const LoadError& e : r.Errors) {
      files.push_back(e.File);
      EXPECT_EQ(e.Err.Text(), "load config " + e.File + ": " + why);
      EXPECT_TRUE(Is(e.Err, fixed)) << e.Err.Text();
    }
    return Relative(files);
  }

  std::vector<std::string> Relative(const std::vector<std::string>& paths) const {
    std::vector<std::string> out;
    // The extra 1 drops the slash after the root.
    for (const std::string& p : paths) out.push_back(p.substr(root_.size() + 1));
    return out;
  }

  std::string root_;
};

TEST_F(LoaderTest, DiscoveryNamesOrderAndLinks) {
  for (const char* f :
       {"web.YAML", "web.Yml", "web.yaml.bak", ".web.yaml", ".old.d/x.yaml", "conf/x.yaml",
        "conf.d/web.yaml", "conf.d/more.d/web.yaml", "extra.D/x.yaml", "a.d/z.yaml", "b.yaml",
        "conf.d/.hidden.d/x.yaml", "notes.txt"}) {
    // The content is no valid unit, which doesn't matter because discovery never opens the files.
    Write("services.d/" + std::string(f), "x");
  }
  // Links are judged by name alone: link.yaml and linkdir.yaml are listed, the second although it
  // leads to a directory, while linkdir.d is neither entered nor listed.
  Link(Path("services.d/b.yaml"), "services.d/link.yaml");
  Link(Path("services.d/conf.d"), "services.d/linkdir.d");
  Link(Path("services.d/conf.d"), "services.d/linkdir.yaml");
  ASSERT_EQ(mkdir(Path("services.d/empty.d").c_str(), 0755), 0);

  Result<std::vector<std::string>> files = findYAMLFiles(Background(), Path("services.d"));
  ASSERT_TRUE(files.ok()) << files.error().Text();
  // Byte order puts capitals first, so web.YAML precedes web.Yml, and conf.d/more.d/web.yaml comes
  // before conf.d/web.yaml because 'm' is below 'w'.
  EXPECT_EQ(Relative(*files),
            (std::vector<std::string>{
                "services.d/a.d/z.yaml", "services.d/b.yaml", "services.d/conf.d/more.d/web.yaml",
                "services.d/conf.d/web.yaml", "services.d/link.yaml", "services.d/linkdir.yaml",
                "services.d/web.YAML", "services.d/web.Yml"}));
}

TEST_F(LoaderTest, StartingDirectoryForms) {
  // Missing.
  Result<std::vector<std::string>> files = findYAMLFiles(Background(), Path("services.d"));
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());

  // A regular file, and a symbolic link to a directory of unit files.
  Write("services.d", "x");
  Write("real/web.yaml", Service("web"));
  Link(Path("real"), "timers.d");
  // Both pass the first stat, which follows links, but the walk then looks at the starting point
  // itself. Neither is a directory there and neither name has a YAML suffix, so the lists are
  // empty.
  for (const char* dir : {"services.d", "timers.d"}) {
    files = findYAMLFiles(Background(), Path(dir));
    ASSERT_TRUE(files.ok()) << dir;
    EXPECT_TRUE(files->empty()) << dir;
  }

  // A path through a regular file cannot be looked at.
  files = findYAMLFiles(Background(), Path("services.d/x"));
  // The lookup fails with ENOTDIR because services.d was written as a regular file above. Only
  // ENOENT counts as a missing directory.
  ASSERT_FALSE(files.ok());
  EXPECT_TRUE(Is(files.error(), ErrStatDirectory()));
  EXPECT_EQ(files.error().Text(), "failed to stat directory " + Path("services.d/x") + ": stat " +
                                      Path("services.d/x") + ": not a directory");
}

TEST_F(LoaderTest, LoadsBothKindsInOrderWithOneErrorPerBadFile) {
  // The services cover a repeated name, an empty file, an empty command and a dangling link, with
  // valid files between them to show that loading goes on.
  Write("services.d/a.yaml", Service("web"));
  Write("services.d/b.yaml", Service("web"));
  Write("services.d/c.yaml", Service("api"));
  Write("services.d/d.yaml", "");
  Write("services.d/e.yaml", Service("bad", "''"));
  Write("services.d/x.d/f.yaml", Service("db"));
  Link(Path("missing.yaml"), "services.d/g.yaml");
  Write("timers.d/t1.yaml", Timer("web"));
  Write("timers.d/t2.yaml", Timer("nightly", "bogus"));
  Write("timers.d/t3.yaml", Timer("web"));

  std::vector<std::string> checked;
  // Records each expression it is given, so the test can also tell which files reached validation.
  CalendarValidator validator = [&](const std::string& expr) {
    checked.push_back(expr);
    return expr == "daily" ? Error() : NewError("bad expression");
  };
  Result<LoadResult> r = LoadConfigs(Background(), root_, validator);
  ASSERT_TRUE(r.ok()) << r.error().Text();

  ASSERT_EQ(r->Services.size(), 3u);
  EXPECT_EQ(r->Services[0]->Name, "web");
  EXPECT_EQ(r->Services[0]->SourceFile, Path("services.d/a.yaml"));
  EXPECT_EQ(r->Services[1]->Name, "api");
  EXPECT_EQ(r->Services[2]->Name, "db");
  EXPECT_EQ(r->Services[2]->SourceFile, Path("services.d/x.d/f.yaml"));
  // A service and a timer may share a name.
  ASSERT_EQ(r->Timers.size(), 1u);
  EXPECT_EQ(r->Timers[0]->Name, "web");
  // The second "daily" comes from t3.yaml: a timer is validated before its name is found to be a
  // duplicate.
  EXPECT_EQ(checked, (std::vector<std::string>{"daily", "bogus", "daily"}));

  // The expected errors in load order, services before timers and each kind by path. Only g.yaml
  // has the "load config" prefix, since it failed while being read.
  struct Want {
    std::string file;
    std::string text;
  } want[] = {
      {"services.d/b.yaml", "duplicate service name \"web\": " + Path("services.d/a.yaml") +
                                " and " + Path("services.d/b.yaml")},
      {"services.d/d.yaml",
       "parse error: decode YAML: no document in the file (it is empty or holds only "
       "comments): EOF"},
      {"services.d/e.yaml", "validate service: spec.exec.command is required"},
      {"services.d/g.yaml", "load config " + Path("services.d/g.yaml") + ": open " +
                                Path("services.d/g.yaml") + ": no such file or directory"},
      {"timers.d/t2.yaml",
       "validate timer schedule: invalid calendar expression: \"bogus\": bad expression"},
      {"timers.d/t3.yaml", "duplicate timer name \"web\": " + Path("timers.d/t1.yaml") + " and " +
                               Path("timers.d/t3.yaml")},
  };
  // Stops the test on a wrong count, so that the indexing below stays within the list.
  ASSERT_EQ(r->Errors.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(r->Errors[i].File, Path(want[i].file));
    EXPECT_EQ(r->Errors[i].Err.Text(), want[i].text);
  }
  EXPECT_TRUE(Is(r->Errors[0].Err, ErrDuplicateServiceName()));
  EXPECT_TRUE(Is(r->Errors[5].Err, ErrDuplicateTimerName()));
}

TEST_F(LoaderTest, EmptyDirectoryAndNoValidator) {
  // The root holds neither services.d nor timers.d here, and both count as empty.
  Result<LoadResult> r = LoadConfigs(Background(), root_);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->Services.empty());
  EXPECT_TRUE(r->Timers.empty());
  EXPECT_TRUE(r->Errors.empty());

  // Without a validator the calendar text is kept as written, even when it means nothing.
  Write("timers.d/t.yaml", Timer("t", "no such calendar"));
  r = LoadConfigs(Background(), root_);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Timers.size(), 1u);
  EXPECT_EQ(r->Timers[0]->OnCalendar, std::vector<std::string>{"no such calendar"});
}

// A FIFO, a device or a directory behind a unit-file name is refused at once
// instead of blocking start-up on the read.
TEST_F(LoaderTest, NonRegularFilesAreRejected) {
  // Made by hand because mkfifo(), unlike the Write and Link helpers, does not create parent
  // directories.
  ASSERT_EQ(mkdir(Path("services.d").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("services.d/fifo.yaml").c_str(), 0644), 0);
  // Reading this device would never reach an end, so the refusal has to come from the file type
  // and not from the size bound.
  Link("/dev/zero", "services.d/dev.yaml");
  ASSERT_EQ(mkdir(Path("dir").c_str(), 0755), 0);
  Link(Path("dir"), "services.d/dir.yaml");
  Write("services.d/ok.yaml", Service("ok"));

  Result<LoadResult> r = LoadConfigs(Background(), root_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Services.size(), 1u);
  ASSERT_EQ(r->Errors.size(), 3u);
  for (const LoadError& e : r->Errors) {
    EXPECT_EQ(e.Err.Text(), "load config " + e.File + ": not a regular file");
    EXPECT_TRUE(Is(e.Err, ErrNotRegularFile()));
  }
}

// A file above the bound is refused before it is read (a sparse terabyte
// would otherwise be read whole) or once the bound is passed; one of exactly
// the bound loads, and so do the others beside the refused ones.
TEST_F(LoaderTest, FilesLargerThanTheBoundAreRefused) {
  // edge.yaml has exactly 1048576 bytes and loads; over.yaml has one byte more and is refused.
  Write("services.d/edge.yaml", Padded(Service("edge"), kMaxUnitFileSize));
  Write("services.d/over.yaml", Padded(Service("over"), kMaxUnitFileSize + 1));
  Write("timers.d/over.yaml", Padded(Timer("over"), kMaxUnitFileSize + 1));
  Write("services.d/sparse.yaml", "");
  // Extends the empty file to 2^40 bytes without writing data, so the test needs no real disk
  // space for it.
  ASSERT_EQ(truncate(Path("services.d/sparse.yaml").c_str(), off_t{1} << 40), 0);
  Write("services.d/web.yaml", Service("web"));

  Result<LoadResult> r = LoadConfigs(Background(), root_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ(r->Services.size(), 2u);
  EXPECT_EQ(r->Services[0]->Name, "edge");
  EXPECT_EQ(r->Services[1]->Name, "web");
  EXPECT_EQ(
      RejectedFiles(*r, "unit file too large: more than 1048576 bytes", ErrUnitFileTooLarge()),
      (std::vector<std::string>{"services.d/over.yaml", "services.d/sparse.yaml",
                                "timers.d/over.yaml"}));
}

// The unit files of one load share one budget, services and timers alike: a
// file that does not fit is refused alone, and a smaller one after it may
// still fit.
TEST_F(LoaderTest, UnitFilesTogetherAreBounded) {
  const size_t big = kMaxUnitFileSize;
  // With a bound of 8 MiB and files of 1 MiB this is 8. The loop writes seven of them, s0 to s6,
  // and leaves 1 MiB.
  const size_t fit = kMaxUnitFilesTotal / big;  // files of the largest size that fit
  for (size_t i = 0; i < fit - 1; ++i) {
    Write("services.d/s" + std::to_string(i) + ".yaml",
          Padded(Service("s" + std::to_string(i)), big));
  }
  // The last one that fits leaves a little room; the next large one is
  // refused, then a small one fits.
  const size_t room = 256;
  // t0 leaves 256 bytes. t1 is refused, t2 takes 85 and leaves 171, so the 256-byte timer, which
  // would have fitted before t2, is refused too. That shows timers draw on what the services left.
  Write("services.d/t0.yaml", Padded(Service("t0"), big - room));
  Write("services.d/t1.yaml", Padded(Service("t1"), big));
  Write("services.d/t2.yaml", Service("t2"));
  Write("timers.d/late.yaml", Padded(Timer("late"), room));

  Result<LoadResult> r = LoadConfigs(Background(), root_);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // Seven large files plus t0 and t2 make nine, which is fit + 1.
  EXPECT_EQ(r->Services.size(), fit + 1);
  EXPECT_EQ(r->Services.back()->Name, "t2");
  EXPECT_TRUE(r->Timers.empty());
  EXPECT_EQ(
      RejectedFiles(*r, "unit files together exceed their bound of 8 MiB", ErrUnitFilesTotal()),
      (std::vector<std::string>{"services.d/t1.yaml", "timers.d/late.yaml"}));
}

TEST_F(LoaderTest, EndedContextAbortsWithoutResult) {
  Write("services.d/a.yaml", Service("a"));
  auto [ctx, cancel] = WithCancel(Background());
  // Cancelled before the call, so the outcome doesn't depend on timing.
  cancel();
  Result<LoadResult> r = LoadConfigs(ctx, root_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrCanceled()));
  // The text shows one prefix from each of LoadConfigs, LoadKind and findYAMLFiles. The walk never
  // started, so "failed to walk directory" is absent.
  EXPECT_EQ(r.error().Text(),
            "load service configurations: load service configs: discover config files: context "
            "canceled");
}

TEST_F(LoaderTest, UnsearchableDirectoryAbortsTheLoad) {
  // A chain of .d directories whose path outgrows PATH_MAX cannot be opened.
  ASSERT_EQ(mkdir(Path("services.d").c_str(), 0755), 0);
  // 202 bytes, short enough for a single name, and ending in ".d" so that the walk goes into each
  // level.
  const std::string name = std::string(200, 'x') + ".d";
  int fd = open(Path("services.d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::string deep = Path("services.d");
  // Every level is made and opened relative to its parent, because the full path becomes too long
  // for a system call. The parent is closed once its child is open, so one descriptor is held
  // between rounds, while deep follows the full path for the expected text.
  while (deep.size() <= PATH_MAX) {
    ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    deep += "/" + name;
  }
  close(fd);

  Result<LoadResult> r = LoadConfigs(Background(), root_);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrWalkDirectory()));
  // "walk path" appears once despite the depth, because the outer levels pass the error up
  // unchanged.
  EXPECT_EQ(r.error().Text(),
            "load service configurations: load service configs: failed to walk "
            "directory " +
                Path("services.d") + ": walk path " + deep + ": open " + deep +
                ": file name too long");
}

}  // namespace
}  // namespace hux::config
