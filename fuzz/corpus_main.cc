// Runs the fuzz entry point once over every file of the corpus directories
// given on the command line, so that ordinary builds exercise the target.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO without a writer. A subdirectory opens, but its
// read fails, so n ends at -1 and the result is false, which stops main with status 1.
bool ReadFile(const std::string& path, std::string* out) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return n == 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 0;
  for (int i = 1; i < argc; ++i) {
    DIR* dir = opendir(argv[i]);
    if (dir == nullptr) {
      std::fprintf(stderr, "cannot open corpus directory %s\n", argv[i]);
      return 1;
    }
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
      // Skips "." and ".." along with hidden files.
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    closedir(dir);
    // readdir promises no order; sorting makes each run feed the inputs in the same sequence.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string data;
      const std::string path = std::string(argv[i]) + "/" + name;
      if (!ReadFile(path, &data)) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
      }
      LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(data.data()), data.size());
      ++runs;
    }
  }
  std::printf("ran %zu inputs\n", runs);
  // Zero inputs count as failure, so an empty directory, or no argument, cannot pass as a
  // successful run.
  return runs > 0 ? 0 : 1;
}
