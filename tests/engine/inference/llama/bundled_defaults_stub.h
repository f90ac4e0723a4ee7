/* The parameter blocks of the bundled build as its default calls return them,
   for the scripted stand-in libraries: 80-byte model parameters, 168-byte
   context parameters and the 96-byte projector parameters, with the defaults
   at the positions that build uses. Included by the stand-ins' sources. */
#ifndef KAVREL_TESTS_BUNDLED_DEFAULTS_STUB_H
#define KAVREL_TESTS_BUNDLED_DEFAULTS_STUB_H

#include <stdbool.h>
#include <stdint.h>
#include <string.h>

struct model_params { uint8_t b[80]; };
struct context_params { uint8_t b[168]; };

static inline void put32(uint8_t* b, int at, int32_t v) { memcpy(b + at, &v, 4); }
static inline int32_t get32(const uint8_t* b, int at) {
  int32_t v;
  memcpy(&v, b + at, 4);
  return v;
}

static inline struct model_params bundled_model_params(void) {
  struct model_params p;
  memset(&p, 0, sizeof p);
  put32(p.b, 16, 999); /* n_gpu_layers */
  p.b[74] = 1;         /* use_extra_bufts: layout B */
  return p;
}

static inline struct context_params bundled_context_params(int32_t n_seq_max) {
  struct context_params p;
  memset(&p, 0, sizeof p);
  put32(p.b, 0, 512);
  put32(p.b, 4, 2048);
  put32(p.b, 8, 512);
  put32(p.b, 12, n_seq_max);
  put32(p.b, 28, 4);
  put32(p.b, 32, 4);
  put32(p.b, 52, -1);
  put32(p.b, 104, 1);
  put32(p.b, 108, 1);
  p.b[137] = 1; /* offload_kqv */
  p.b[138] = 1; /* no_perf */
  p.b[139] = 1; /* op_offload */
  p.b[140] = 1; /* swa_full */
  return p;
}

/* use_gpu, a device pointer, print_timings, n_threads, the old image marker,
   the media marker, flash attention, warm-up, image token limits, ... */
struct mtmd_params {
  bool use_gpu;
  void* device;
  bool print_timings;
  int n_threads;
  const char* image_marker;
  const char* media_marker;
  int flash_attn_type;
  bool warmup;
  int image_min_tokens;
  int image_max_tokens;
  void* cb_eval;
  void* cb_eval_user_data;
  int32_t batch_max_tokens;
  void* progress_callback;
  void* progress_callback_user_data;
};

static inline struct mtmd_params bundled_mtmd_params(const char* marker) {
  struct mtmd_params p;
  memset(&p, 0, sizeof p);
  p.use_gpu = true;
  p.print_timings = true;
  p.n_threads = 4;
  p.media_marker = marker;
  p.flash_attn_type = -1;
  p.warmup = true;
  p.image_min_tokens = -1;
  p.image_max_tokens = -1;
  p.batch_max_tokens = 1024;
  return p;
}

#endif
