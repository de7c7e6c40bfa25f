// Runs the fuzz target once on each file given, or each file of each
// directory given: the seed corpus as a plain test, for compilers without
// libFuzzer.

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

int run_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()),
                         bytes.size());
  return 1;
}

} // namespace

int main(int argc, char **argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    if (stat(argv[i], &st) != 0) {
      fprintf(stderr, "replay: no %s\n", argv[i]);
      return 2;
    }
    if (!S_ISDIR(st.st_mode)) {
      inputs += run_file(argv[i]);
      continue;
    }
    DIR *dir = opendir(argv[i]);
    while (struct dirent *e = dir ? readdir(dir) : nullptr)
      if (e->d_name[0] != '.')
        inputs += run_file(std::string(argv[i]) + "/" + e->d_name);
    if (dir)
      closedir(dir);
  }
  printf("replay: %d inputs, each record as the model says\n", inputs);
  return inputs > 0 ? 0 : 1;
}
