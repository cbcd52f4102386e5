/* A stand-in AI-calibration plugin for the plugin reply target: it reads
 * its request to the end, then answers with the bytes of the file named
 * after the request's command ("request" or "build_number") in the
 * directory LUMETRA_FUZZ_PLUGIN_DIR. The file's first byte says how it
 * ends: 0 exit 0, 1 exit 1, 2 killed by SIGKILL; the rest is written to
 * standard output as it stands. Built without sanitizers or coverage, so
 * that starting it costs little. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(void) {
  char command[17] = {0};
  size_t have = 0;
  char chunk[4096];
  ssize_t n;
  while ((n = read(0, chunk, sizeof(chunk))) > 0) {
    for (ssize_t i = 0; i < n && have < 16; ++i) command[have++] = chunk[i];
  }
  const char* dir = getenv("LUMETRA_FUZZ_PLUGIN_DIR");
  if (dir == NULL) return 3;
  char path[4096];
  snprintf(path, sizeof(path), "%s/%s", dir,
           strcmp(command, "build_number") == 0 ? "build_number" : "request");
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 4;
  const int end = fgetc(f);
  while ((n = (ssize_t)fread(chunk, 1, sizeof(chunk), f)) > 0) {
    if (write(1, chunk, (size_t)n) != n) break;
  }
  fclose(f);
  if (end == 2) raise(SIGKILL);
  return end == 1 ? 1 : 0;
}
