// Compiles the shared precompiled header of the product libraries.
