/* A scripted stand-in for the multimodal library, for the binding's own
   paths that a real projector does not take on demand: chunk lists made of
   text and audio chunks as the test script says, failing calls, a projector
   without audio, and the two shapes of the input text (built with and
   without the batch entry point, STUB_BATCH_API).

   Script (stub_set_script): comma-separated chunks, "T<n>" a text chunk of n
   tokens (ids 1..n), "A<n>" an audio chunk of n rows, "I" an image chunk,
   "N" a null chunk; or one of "rc1", "rc7" (mtmd_tokenize's answer), "enc"
   (mtmd_encode_chunk fails), "embd" (no output embeddings). */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define STUB_EMBD 4

static const char kMarker[] = "<__media__>";
static char script[256] = "T1,A2,T1";
static size_t last_text_len = 0;
static int last_flags = -1; /* add_special * 2 + parse_special */
static int bitmaps_alive = 0;
static int chunk_lists_alive = 0;
static int contexts_alive = 0;

void stub_set_script(const char* text) {
  strncpy(script, text, sizeof script - 1);
  script[sizeof script - 1] = '\0';
}
size_t stub_last_text_len(void) { return last_text_len; }
int stub_last_flags(void) { return last_flags; }
int stub_alive(void) { return bitmaps_alive + chunk_lists_alive + contexts_alive; }

#include "bundled_defaults_stub.h"

const char* mtmd_default_marker(void) { return kMarker; }

struct mtmd_params mtmd_context_params_default(void) { return bundled_mtmd_params(kMarker); }

struct context {
  bool audio;
  float embd[64 * STUB_EMBD];
};

void* mtmd_init_from_file(const char* path, const void* model, struct mtmd_params p) {
  (void)model;
  if (strstr(path, "null") != NULL || p.media_marker == NULL || strcmp(p.media_marker, kMarker) != 0) return NULL;
  struct context* c = calloc(1, sizeof *c);
  c->audio = strstr(path, "vision") == NULL;
  for (int i = 0; i < 64 * STUB_EMBD; ++i) c->embd[i] = (float)i;
  ++contexts_alive;
  return c;
}
void mtmd_free(void* c) {
  if (c != NULL) --contexts_alive;
  free(c);
}
bool mtmd_support_audio(const void* c) { return ((const struct context*)c)->audio; }
#ifdef STUB_BATCH_API
void* mtmd_batch_init(void* c) { return c; }
#endif

void* mtmd_bitmap_init_from_audio(size_t n, const float* data) {
  (void)data;
  if (n == 0) return NULL;
  ++bitmaps_alive;
  return malloc(1);
}
void mtmd_bitmap_free(void* b) {
  if (b != NULL) --bitmaps_alive;
  free(b);
}

struct chunk {
  int type;
  size_t n;
  int32_t tokens[16];
};
struct chunks {
  size_t count;
  struct chunk items[16];
  bool null_at[16];
};

void* mtmd_input_chunks_init(void) {
  ++chunk_lists_alive;
  return calloc(1, sizeof(struct chunks));
}
void mtmd_input_chunks_free(void* l) {
  if (l != NULL) --chunk_lists_alive;
  free(l);
}
size_t mtmd_input_chunks_size(const void* l) { return ((const struct chunks*)l)->count; }
const void* mtmd_input_chunks_get(const void* l, size_t i) {
  const struct chunks* list = l;
  return list->null_at[i] ? NULL : &list->items[i];
}
int32_t mtmd_input_chunk_get_type(const void* c) { return ((const struct chunk*)c)->type; }
const int32_t* mtmd_input_chunk_get_tokens_text(const void* c, size_t* n) {
  const struct chunk* ch = c;
  *n = ch->n;
  return ch->n > 0 ? ch->tokens : NULL;
}
size_t mtmd_input_chunk_get_n_tokens(const void* c) { return ((const struct chunk*)c)->n; }

int32_t mtmd_tokenize(void* ctx, void* out, const void* text, const void** bitmaps, size_t n_bitmaps) {
  (void)ctx;
  (void)bitmaps;
  (void)n_bitmaps;
#ifdef STUB_BATCH_API
  const struct { const char* text; size_t len; bool add_special; bool parse_special; }* t = text;
  last_text_len = t->len;
#else
  const struct { const char* text; bool add_special; bool parse_special; }* t = text;
  last_text_len = 0;
#endif
  last_flags = t->add_special * 2 + t->parse_special;
  if (strcmp(script, "rc1") == 0) return 1;
  if (strcmp(script, "rc7") == 0) return 7;
  struct chunks* list = out;
  const char* p = script;
  while (*p != '\0' && list->count < 16) {
    struct chunk* ch = &list->items[list->count];
    const char kind = *p++;
    const size_t n = (size_t)strtoul(p, (char**)&p, 10);
    if (kind == 'T') {
      ch->type = 0;
      ch->n = n;
      for (size_t i = 0; i < n && i < 16; ++i) ch->tokens[i] = (int32_t)(i + 1);
    } else if (kind == 'A' || kind == 'e') {
      ch->type = 2;
      ch->n = n > 0 ? n : 2;
    } else if (kind == 'I') {
      ch->type = 1;
    } else if (kind == 'N') {
      list->null_at[list->count] = true;
    }
    ++list->count;
    while (*p != '\0' && *p != ',') ++p;
    if (*p == ',') ++p;
  }
  return 0;
}

int32_t mtmd_encode_chunk(void* ctx, const void* chunk) {
  (void)ctx;
  (void)chunk;
  return strncmp(script, "enc", 3) == 0 ? 3 : 0;
}
float* mtmd_get_output_embd(void* ctx) {
  return strncmp(script, "embd", 4) == 0 ? NULL : ((struct context*)ctx)->embd;
}
