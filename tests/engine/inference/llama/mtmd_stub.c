/* A stand-in multimodal library for the binder tests: two of the three
   fixed names are exported, the third is missing on purpose. */
#include <stdbool.h>

struct mtmd_context;

bool mtmd_support_audio(struct mtmd_context* ctx) { return ctx == 0; }

float* mtmd_get_output_embd(struct mtmd_context* ctx) {
  static float embedding[2] = {0.25f, 0.5f};
  (void)ctx;
  return embedding;
}
