/* A small library for the loading checks: one function and one marker text
   whose bytes a test may change without making the file unloadable. */
const char kavrel_stub_marker[] = "sealed-stub-marker-0123456789";

int kavrel_stub_answer(void) { return 42; }
