/* A speech-to-text program linked against the library stand-in and built
   without a run path, as a whisper.cpp build can be: it starts only when the
   loader is told where the library lies. It answers "--help" listing "-ng"
   and "-nfa", writes "<base>.txt" and "<base>.json" with two segments, and
   appends its LD_LIBRARY_PATH to "whisper-env.log" beside itself. */
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

const char* standin_whisper_transcript(void);

static int write_file(const char* base, const char* ext, const char* text) {
  char path[4096];
  snprintf(path, sizeof path, "%s.%s", base, ext);
  FILE* f = fopen(path, "w");
  if (!f) return 1;
  fputs(text, f);
  return fclose(f) != 0;
}

int main(int argc, char** argv) {
  const char* text = standin_whisper_transcript();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    char log[4200];
    snprintf(log, sizeof log, "%s/whisper-env.log", dirname(self));
    FILE* f = fopen(log, "a");
    if (f) {
      const char* value = getenv("LD_LIBRARY_PATH");
      fprintf(f, "%s\n", value ? value : "(unset)");
      fclose(f);
    }
  }
  if (argc > 1 && strcmp(argv[1], "--help") == 0) {
    puts("usage: whisper-cli [options] file0.wav");
    puts("  -ng,       --no-gpu        [false  ] disable GPU");
    puts("  -nfa,      --no-flash-attn [false  ] disable flash attention");
    return 0;
  }
  const char* base = NULL;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-of") == 0) base = argv[i + 1];
  }
  if (!base) return 2;
  char line[256];
  snprintf(line, sizeof line, "%s\n", text);
  char json[1024];
  snprintf(json, sizeof json,
           "{\"result\":{\"language\":\"sv\"},\"transcription\":["
           "{\"text\":\" %s\",\"offsets\":{\"from\":0,\"to\":1200}},"
           "{\"text\":\" Nu börjar vi\",\"offsets\":{\"from\":1200,\"to\":2400}}]}\n",
           text);
  return write_file(base, "txt", line) || write_file(base, "json", json);
}
