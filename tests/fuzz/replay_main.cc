// Replays fuzz inputs (files, or every file of a directory) through the
// fuzz target without libFuzzer, so that any compiler's build can run the
// regression inputs as an ordinary test.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size);

namespace {

int replay_file(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  std::vector<std::uint8_t> data;
  int c;
  while ((c = std::fgetc(f)) != EOF)
    data.push_back(static_cast<std::uint8_t>(c));
  std::fclose(f);
  LLVMFuzzerTestOneInput(data.data(), data.size());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  int failures = 0, inputs = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += replay_file(argv[i]);
      ++inputs;
      continue;
    }
    DIR *d = opendir(argv[i]);
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.')
        continue;
      failures += replay_file(std::string(argv[i]) + "/" + e->d_name);
      ++inputs;
    }
    closedir(d);
  }
  std::fprintf(stderr, "replayed %d inputs\n", inputs);
  return failures == 0 && inputs > 0 ? 0 : 1;
}
