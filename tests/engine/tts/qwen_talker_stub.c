/* Stand-ins for the ggml, llama and mtmd libraries of a speech-synthesis
   runtime folder (STUB_GGML, STUB_LLAMA, STUB_MTMD), exporting the calls the
   talker makes with the bundled build's signatures and records, and answering
   as the test's script says (qwen_talker_stub.h). */
#include "qwen_talker_stub.h"

#include "tests/engine/inference/llama/bundled_defaults_stub.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static struct talker_stub stub;
struct talker_stub* talker_stub(void) { return &stub; }

static void note(const char* event) {
  if (stub.log != NULL) stub.log(event);
}

#ifdef STUB_GGML
void ggml_backend_load_all_from_path(const char* dir) { (void)dir; }
#endif

#ifdef STUB_LLAMA
struct sampler_chain_params { bool no_perf; };

void llama_backend_init(void) {}

struct model_params llama_model_default_params(void) { return bundled_model_params(); }
void* llama_model_load_from_file(const char* path, struct model_params p) {
  stub.model_gpu_layers = get32(p.b, 16);
  if (strstr(path, "null") != NULL) return NULL;
  note("model");
  return malloc(1);
}
void llama_model_free(void* m) {
  note("~model");
  free(m);
}
struct context_params llama_context_default_params(void) { return bundled_context_params(1); }
void* llama_init_from_model(void* model, struct context_params p) {
  (void)model;
  stub.n_ctx = (uint32_t)get32(p.b, 0);
  stub.n_batch = (uint32_t)get32(p.b, 4);
  stub.n_ubatch = (uint32_t)get32(p.b, 8);
  stub.n_threads = get32(p.b, 28);
  stub.n_threads_batch = get32(p.b, 32);
  if (stub.context_null) return NULL;
  note("context");
  return malloc(1);
}
void llama_free(void* c) {
  note("~context");
  free(c);
}
void llama_set_embeddings(void* c, bool on) {
  (void)c;
  stub.embeddings_on = on;
}
static char memory_handle;
void* llama_get_memory(void* c) { return c != NULL ? &memory_handle : NULL; }
void llama_memory_clear(void* mem, bool data) {
  if (mem == &memory_handle && data) ++stub.memory_clears;
}

/* Samplers: a chain is a heap block whose text lists its stages. */
struct sampler { char text[160]; };
static struct sampler* stage(const char* text) {
  struct sampler* s = calloc(1, sizeof *s);
  strncpy(s->text, text, sizeof s->text - 1);
  return s;
}
void* llama_sampler_chain_init(struct sampler_chain_params p) {
  note("sampler");
  return stage(p.no_perf ? "" : "perf;");
}
void llama_sampler_chain_add(void* chain, void* s) {
  struct sampler* c = chain;
  strncat(c->text, ((struct sampler*)s)->text, sizeof c->text - strlen(c->text) - 1);
  strncat(c->text, ";", sizeof c->text - strlen(c->text) - 1);
  strncpy(stub.chain, c->text, sizeof stub.chain - 1);
  free(s);
}
void* llama_sampler_init_top_k(int32_t k) {
  char t[32];
  snprintf(t, sizeof t, "top_k(%d)", k);
  return stage(t);
}
#ifndef STUB_NO_TOP_P
void* llama_sampler_init_top_p(float p, size_t min_keep) {
  char t[48];
  snprintf(t, sizeof t, "top_p(%.2f,%zu)", p, min_keep);
  return stage(t);
}
#endif
void* llama_sampler_init_temp(float t) {
  char s[32];
  snprintf(s, sizeof s, "temp(%.2f)", t);
  return stage(s);
}
void* llama_sampler_init_dist(uint32_t seed) {
  char s[32];
  snprintf(s, sizeof s, "dist(%u)", seed);
  return stage(s);
}
static int rows_read; /* since the last reset, the talker's reset before each text */
void llama_sampler_reset(void* s) {
  (void)s;
  ++stub.sampler_resets;
  rows_read = 0;
}
void llama_sampler_free(void* s) {
  note("~sampler");
  free(s);
}
int32_t llama_sampler_sample(void* s, void* c, int32_t idx) {
  (void)s;
  (void)c;
  (void)idx;
  return 100 + stub.samples_drawn++;
}
static float row[8];
float* llama_get_embeddings_ith(void* c, int32_t i) {
  (void)c;
  (void)i;
  ++rows_read;
  if (stub.null_row_at != 0 && rows_read == stub.null_row_at) return NULL;
  row[0] = (float)rows_read;
  return row;
}
#endif

#ifdef STUB_MTMD
struct gen_audio_info {
  int type;
  int32_t sample_rate;
  const char* model_variant;
  int32_t n_voices;
};
struct gen_audio_inp {
  bool stream;
  int32_t seq_id;
  const char* prompt;
  size_t prompt_len;
  int32_t n_past;
  int out_mode;
  void* speaker_ref;
  const char* lang;
  int32_t top_k;
  float top_p;
  uint32_t seed;
  int out_type;
};
struct video_init_params {
  float fps_target;
  const char* ffmpeg_bin_dir;
  int64_t timestamp_interval_ms;
  bool no_soundtrack;
};
struct init_opt { struct video_init_params video_params; };
struct bitmap_wrapper {
  void* bitmap;
  void* video_ctx;
};

static const char kMarker[] = "<__media__>";
const char* mtmd_default_marker(void) { return kMarker; }
struct mtmd_params mtmd_context_params_default(void) { return bundled_mtmd_params(kMarker); }
void* mtmd_init_from_file(const char* path, const void* model, struct mtmd_params p) {
  (void)model;
  stub.mtmd_use_gpu = p.use_gpu;
  stub.mtmd_print_timings = p.print_timings;
  stub.mtmd_threads = p.n_threads;
  if (strstr(path, "null") != NULL) return NULL;
  note("mtmd");
  return malloc(1);
}
void mtmd_free(void* c) {
  note("~mtmd");
  free(c);
}
struct gen_audio_info mtmd_gen_audio_get_info(const void* c) {
  (void)c;
  struct gen_audio_info info = {stub.info_type, stub.info_rate, "", 0};
  return info;
}
void* mtmd_helper_gen_audio_init(void* l, void* m) {
  (void)l;
  (void)m;
  if (stub.gen_init_null) return NULL;
  note("gen");
  return malloc(1);
}
void mtmd_helper_gen_audio_free(void* g) {
  note("~gen");
  free(g);
}
static int gen_steps_since_reset;
static int prompt_left;
void mtmd_helper_gen_audio_reset(void* g) {
  (void)g;
  ++stub.gen_resets;
  gen_steps_since_reset = 0;
}
int32_t mtmd_helper_gen_audio_set_input(void* g, const struct gen_audio_inp* in) {
  (void)g;
  stub.input.stream = in->stream;
  stub.input.seq_id = in->seq_id;
  strncpy(stub.input.prompt, in->prompt, sizeof stub.input.prompt - 1);
  stub.input.prompt_len = in->prompt_len;
  stub.input.n_past = in->n_past;
  stub.input.out_mode = in->out_mode;
  stub.input.has_speaker = in->speaker_ref != NULL;
  strncpy(stub.input.lang, in->lang != NULL ? in->lang : "(null)", sizeof stub.input.lang - 1);
  stub.input.top_k = in->top_k;
  stub.input.top_p = in->top_p;
  stub.input.seed = in->seed;
  stub.input.out_type = in->out_type;
  prompt_left = stub.prompt_batches;
  return stub.set_input_rc;
}
int32_t mtmd_helper_gen_audio_step_prompt(void* g, int32_t n_batch) {
  (void)g;
  (void)n_batch;
  ++stub.prompt_steps;
  if (stub.prompt_rc < 0) return stub.prompt_rc;
  if (prompt_left > 0) return prompt_left--;
  return 0;
}
static float next_row[8];
int32_t mtmd_helper_gen_audio_step_gen(void* g, int32_t sampled, const float* h_in, const float** h_out, bool* stop) {
  (void)g;
  (void)sampled;
  (void)h_in;
  const int step = ++gen_steps_since_reset;
  ++stub.gen_steps;
  if (stub.on_step != NULL) stub.on_step(step);
  if (stub.gen_rc_at == step) return stub.gen_rc;
  *h_out = stub.null_next_at == step ? NULL : next_row;
  *stop = stub.done_at == step;
  return 0;
}
static float pcm[48000]; /* 2 s at 24 kHz */
static bool pcm_filled;
int32_t mtmd_helper_gen_audio_get_output(void* g, int32_t* rate, const char** data, size_t* len, int64_t* n) {
  (void)g;
  ++stub.output_calls;
  if (!pcm_filled) {
    for (size_t i = 0; i < sizeof pcm / sizeof pcm[0]; ++i) pcm[i] = (float)i + 0.5f;
    pcm_filled = true;
  }
  if (stub.output_bytes > sizeof pcm) stub.output_bytes = sizeof pcm;
  *rate = stub.info_rate;
  *data = stub.output_null ? NULL : (const char*)pcm;
  *len = stub.output_bytes;
  if (n != NULL) *n = (int64_t)(stub.output_bytes / 4);
  return stub.output_rc;
}
struct init_opt mtmd_helper_init_opt_default(void) {
  struct init_opt o;
  memset(&o, 0, sizeof o);
  o.video_params.fps_target = 4.0f;
  o.video_params.timestamp_interval_ms = 5000;
  return o;
}
struct bitmap_wrapper mtmd_helper_bitmap_init_from_file(const void* c, const char* path, bool placeholder,
                                                        struct init_opt opt) {
  (void)c;
  struct bitmap_wrapper w = {NULL, NULL};
  strncpy(stub.speaker_path, path, sizeof stub.speaker_path - 1);
  if (stub.bitmap_null || placeholder || opt.video_params.timestamp_interval_ms != 5000) return w;
  note("bitmap");
  ++stub.bitmaps_alive;
  w.bitmap = malloc(1);
  return w;
}
void mtmd_bitmap_free(void* b) {
  note("~bitmap");
  --stub.bitmaps_alive;
  free(b);
}
#endif
