// Replays a fuzzer's corpus through its entry point, one file at a time, so
// that the ordinary builds (and their sanitizers) run every saved input.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

// Each file is read whole into memory and handed to the one fuzzer linked in, which aborts the
// process when a property fails, so exit status 0 means that every input returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    fclose(f);
    return true;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    DIR *dir = opendir(argv[1]);
    if (!dir) {
        fprintf(stderr, "replay: cannot open corpus %s\n", argv[1]);
        return 1;
    }
    int count = 0;
    while (struct dirent *e = readdir(dir)) {
        // Passes over "." and "..", which readdir also lists, and with them any hidden file.
        if (e->d_name[0] == '.') continue;
        std::vector<uint8_t> data;
        std::string path = std::string(argv[1]) + "/" + e->d_name;
        if (!read_file(path, &data)) {
            fprintf(stderr, "replay: cannot read %s\n", path.c_str());
            closedir(dir);
            return 1;
        }
        // An empty file arrives as size 0 with a pointer that may be null.
        LLVMFuzzerTestOneInput(data.data(), data.size());
        count++;
    }
    closedir(dir);
    // Without this, a directory holding no inputs would count as a pass though nothing ran.
    if (count == 0) {
        fprintf(stderr, "replay: corpus %s is empty\n", argv[1]);
        return 1;
    }
    printf("replay: %d inputs from %s\n", count, argv[1]);
    return 0;
}
