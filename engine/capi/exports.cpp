// The engine's exported C interface. Each export only checks its arguments and
// calls into the C++ engine; nothing else of the library is visible to hosts.
