// Test helper: a fresh temporary directory below $TMPDIR (or /tmp), removed
// with everything below it when the object ends, and small builders for the
// files a test lays out in it. A step that fails fails the running test.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace hux::testing {

class TempDir {
 public:
  // The directory's name starts with prefix followed by a dash.
  explicit TempDir(std::string_view prefix = "hux-test") {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/" + std::string(prefix) + "-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

  // Creates the directory rel and its missing parents; returns its path.
  std::string Mkdir(std::string_view rel) const {
    std::string p = path_;
    size_t i = 0;
    while (i <= rel.size()) {
      size_t j = rel.find('/', i);
      if (j == std::string_view::npos) j = rel.size();
      p += "/";
      p += rel.substr(i, j - i);
      mkdir(p.c_str(), 0755);
      i = j + 1;
    }
    struct stat st {};
    EXPECT_TRUE(stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << "mkdir " << p;
    return p;
  }

  // Writes a file (parents created) with this content and mode; returns its
  // path.
  std::string Write(std::string_view rel, std::string_view content, mode_t mode = 0644) const {
    const std::string p = *this / rel;
    const size_t slash = rel.rfind('/');
    if (slash != std::string_view::npos) Mkdir(rel.substr(0, slash));
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
    chmod(p.c_str(), mode);
    return p;
  }

  // An executable shell script with this body.
  std::string Script(std::string_view rel, std::string_view body) const {
    return Write(rel, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }

  // A symbolic link rel pointing at target.
  std::string Symlink(std::string_view target, std::string_view rel) const {
    const std::string p = *this / rel;
    EXPECT_EQ(symlink(std::string(target).c_str(), p.c_str()), 0) << p;
    return p;
  }

 private:
  std::string path_;
};

}  // namespace hux::testing
