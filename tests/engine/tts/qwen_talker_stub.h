/* The script shared by the talker's stand-in libraries and their test: each
   stand-in library (ggml, llama, mtmd) exports talker_stub(), the address of
   its own copy. The test writes the answers, the library records the calls. */
#ifndef KAVREL_TESTS_QWEN_TALKER_STUB_H
#define KAVREL_TESTS_QWEN_TALKER_STUB_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct talker_stub {
  /* Every call that makes or frees a handle, by name, as it happens. */
  void (*log)(const char* event);
  /* Called at each step_gen with the number of steps so far (from 1). */
  void (*on_step)(int step);

  /* llama: answers */
  bool context_null;
  int null_row_at;     /* llama_get_embeddings_ith answers null at this call of a text (from 1); 0 never */
  /* llama: records */
  int32_t model_gpu_layers;
  uint32_t n_ctx, n_batch, n_ubatch;
  int32_t n_threads, n_threads_batch;
  bool embeddings_on;
  char chain[160];
  int sampler_resets, memory_clears, samples_drawn;

  /* mtmd: answers */
  int32_t info_type, info_rate;
  bool gen_init_null, bitmap_null;
  int32_t set_input_rc;
  int prompt_batches;       /* step_prompt answers positive this many times, then 0 */
  int32_t prompt_rc;        /* when negative, step_prompt answers it at once */
  int done_at;              /* step_gen sets the done flag at this step (from 1); 0 never */
  int null_next_at;         /* step_gen gives no next row at this step; 0 never */
  int gen_rc_at;            /* step_gen answers gen_rc at this step; 0 never */
  int32_t gen_rc;
  int32_t output_rc;
  bool output_null;
  size_t output_bytes;      /* the PCM buffer's length; its floats are 0.5, 1.5, 2.5, ... */
  /* mtmd: records */
  bool mtmd_use_gpu, mtmd_print_timings;
  int32_t mtmd_threads;
  struct {
    bool stream;
    int32_t seq_id;
    char prompt[256];
    size_t prompt_len;
    int32_t n_past, out_mode;
    bool has_speaker;
    char lang[32];
    int32_t top_k;
    float top_p;
    uint32_t seed;
    int32_t out_type;
  } input;
  char speaker_path[256];
  int prompt_steps, gen_steps, output_calls, gen_resets, bitmaps_alive;
};

struct talker_stub* talker_stub(void);

#ifdef __cplusplus
}
#endif

#endif
