/* A scripted stand-in for llama.cpp's ggml and llama libraries (STUB_GGML
   builds the ggml one), for the binding's paths that the real library does
   not take on demand: a device refusing the Q8_0 cache or every context,
   defaults of no known layout, a missing back-end entry point
   (STUB_NO_BACKEND_INIT), no KV memory, a GPU device. It keeps the parameter
   blocks it receives by value and the order of the frees. */
#include <stdbool.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef STUB_GGML

static char loaded_from[512];
static int gpu = 0;
void ggml_backend_load_all_from_path(const char* dir) {
  strncpy(loaded_from, dir, sizeof loaded_from - 1);
}
const char* stub_ggml_loaded_from(void) { return loaded_from; }
void stub_ggml_set_gpu(int on) { gpu = on; }
void* ggml_backend_dev_by_type(int type) { return type == 1 && gpu ? (void*)loaded_from : NULL; }

#else

#include "bundled_defaults_stub.h"

static int refuse_q8 = 0, refuse_all = 0, unknown_layout = 0, no_memory = 0;
static struct model_params last_model;
static struct context_params last_context;
static char frees[256];

void stub_llama_set(int q8, int all, int layout, int memory) {
  refuse_q8 = q8;
  refuse_all = all;
  unknown_layout = layout;
  no_memory = memory;
  frees[0] = '\0';
}
const uint8_t* stub_llama_last_model(void) { return last_model.b; }
const uint8_t* stub_llama_last_context(void) { return last_context.b; }
const char* stub_llama_frees(void) { return frees; }


#ifndef STUB_NO_BACKEND_INIT
void llama_backend_init(void) {}
#endif

struct model_params llama_model_default_params(void) { return bundled_model_params(); }

struct stub_model { int vocab_only; };

void* llama_model_load_from_file(const char* path, struct model_params p) {
  last_model = p;
  if (strstr(path, "null") != NULL) return NULL;
  struct stub_model* m = malloc(sizeof *m);
  m->vocab_only = p.b[72];
  return m;
}
void llama_model_free(void* m) {
  strcat(frees, "model;");
  free(m);
}
void* llama_model_get_vocab(void* m) { return m; }
int32_t llama_model_n_embd(void* m) { return ((struct stub_model*)m)->vocab_only ? 0 : 16; }
int32_t llama_vocab_n_tokens(void* v) { (void)v; return 32; }
int32_t llama_vocab_eos(void* v) { (void)v; return 31; }

struct context_params llama_context_default_params(void) { return bundled_context_params(unknown_layout ? 4 : 1); }

void* llama_init_from_model(void* model, struct context_params p) {
  (void)model;
  last_context = p;
  if (refuse_all || (refuse_q8 && get32(p.b, 104) == 8)) return NULL;
  return malloc(1);
}
void llama_free(void* c) {
  strcat(frees, "context;");
  free(c);
}
void* llama_get_memory(void* c) { return no_memory ? NULL : c; }
void llama_memory_clear(void* mem, bool data) { (void)mem; (void)data; }

#endif
